// The listing of a patch, for people (text) and for pipelines (JSON): one
// model, PatchListing, printed two ways.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "qlbuild/intro_text.h"
#include "qlbuild/shown_name.h"
#include "common/reference_transform.h"
#include "qlbuild/patch_reader.h"

namespace ql::qlbuild {

namespace {

// A DOS packed stamp as "YYYY-MM-DD hh:mm:ss", or "unchanged" for 0.
std::string stampText(uint32_t stamp) {
  if (stamp == 0) return "unchanged";
  const uint32_t date = stamp >> 16, time = stamp & 0xFFFF;
  char text[32];
  // The date half holds years since 1980 in its top 7 bits, then 4 bits of month and 5 of day; the
  // time half holds 5 bits of hour, 6 of minute and 5 of seconds halved. So 0x5A2163C5 splits into
  // 0x5A21 and 0x63C5 and gives 2025-01-01 12:30:10. The fields are printed as stored, without a
  // range check.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 15, date & 31,
                time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

// UTF-8 of one code point, for showing stored texts.
void putUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Three bytes are the longest form written, enough up to U+FFFF; a code point above that would
    // need a fourth. U+2592, for one, becomes E2 96 92.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A stored text line by line at its separator, indented.
void printText(const char* title, const std::vector<uint8_t>& text, uint8_t separator, std::ostream& out) {
  out << title << " (" << text.size() << " bytes)" << (text.empty() ? ": none\n" : ":\n");
  if (text.empty()) return;
  std::string line = "  | ";
  for (uint8_t byte : text) {
    // The separator is compared as a raw byte, before the conversion from code page 437, so it
    // never reaches the output as a character.
    if (byte == separator) {
      out << line << "\n";
      line = "  | ";
    } else {
      putUtf8(line, unicodeOf437(byte));
    }
  }
  // The last line has no separator to flush it. A text that ends in one therefore shows an empty
  // line at its end.
  out << line << "\n";
}

std::string flagText(uint16_t flags) {
  std::string text;
  if (flags & kUpdateOptional) text += " optional";
  if (flags & kUpdateQuietOptional) text += " quiet";
  if (flags & kUpdateHasRegions) text += " regions";
  // Each word brings its own leading space, and substr drops the first: optional and quiet
  // together give " [optional quiet]", and no flags give nothing.
  return text.empty() ? "" : " [" + text.substr(1) + "]";
}

// The executable kinds of reference transforms, as listings name them.
const char* executableKindName(uint8_t kind) {
  switch (kind) {
    case kExecutableElf64X86_64:
      return "ELF64 x86-64";
    case kExecutableElf32X86:
      return "ELF32 x86";
    case kExecutablePe32:
      return "PE32";
    case kExecutablePe32Plus:
      return "PE32+";
  }
  // A kind this build does not know is still listed, under this word, rather than stopping the
  // listing.
  return "unknown";
}

// Obsolete records have only a name to show. Any kind other than obsolete and new file takes the
// update layout, the one that lists candidates.
void printRecord(const ListedRecord& record, std::ostream& out) {
  if (record.kind == kRecordObsolete) {
    out << "  obsolete  " << shownName(record.name) << "\n";
  } else if (record.kind == kRecordNewFile) {
    out << "  new file  " << shownName(record.name) << "  " << record.newSize << " bytes, stamp "
        << stampText(record.newTimeStamp) << (record.executeBits != 0 ? ", executable" : "") << "\n";
  } else {
    // Room for eight hexadecimal digits and the terminator; the buffer is used again for each
    // candidate's source checksum below.
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", record.newCrc);
    out << "  update    " << shownName(record.name) << "  " << record.newSize << " bytes, crc " << crc << ", stamp "
        << stampText(record.newTimeStamp) << (record.executeBits != 0 ? ", executable" : "")
        << flagText(record.updateFlags) << "\n";
    for (size_t i = 0; i < record.candidates.size(); ++i) {
      const CandidateEntry& c = record.candidates[i].entry;
      const std::string& from = record.candidates[i].name;
      // The stream lengths have 32 bits each, so they are added in 64 to keep the sum from
      // wrapping. Lengths of 100/20/5/0/0 show as a delta of 125 bytes.
      uint64_t delta = 0;
      for (uint32_t length : c.streamLength) delta += length;
      std::snprintf(crc, sizeof crc, "%08X", c.sourceCrc);
      // Candidates are numbered from 1. The source file is named only where it differs from the
      // record's own name, as after a rename; an empty name stands for the same file.
      out << "            from " << (i + 1) << ": " << c.sourceSize << " bytes, crc " << crc << ", delta " << delta
          << " bytes (" << c.streamLength[0] << "/" << c.streamLength[1] << "/" << c.streamLength[2] << "/"
          << c.streamLength[3] << "/" << c.streamLength[4] << ")"
          << (from.empty() || from == record.name ? "" : ", file " + shownName(from)) << "\n";
      const ListedTransform& transform = record.candidates[i].transform;
      // Kind 0 means that the candidate has no transform, and then no line is printed for it.
      if (transform.kind != 0) {
        out << "              as code (" << executableKindName(transform.kind) << "): ";
        // A transform may carry a reference map, the code filter or both, so the separator appears
        // only when both parts do: "12 references corrected, map of 3 ranges; new code filtered".
        if (transform.ranges != 0) {
          out << transform.references << " references corrected, map of " << transform.ranges << " ranges"
              << (transform.codeFilter ? "; " : "");
        }
        out << (transform.codeFilter ? "new code filtered" : "") << "\n";
      }
    }
  }
}

// Text as UTF-8 from code page 437, as the applier shows it, with its line
// separator as "\n".
std::string utf8Of437(const std::vector<uint8_t>& text, uint8_t separator) {
  // Unlike printText this adds no indent and no final newline: an empty text stays an empty
  // string.
  std::string out;
  for (uint8_t byte : text) {
    if (byte == separator) {
      out += '\n';
    } else {
      putUtf8(out, unicodeOf437(byte));
    }
  }
  return out;
}

// A name as a JSON string, which must be UTF-8. A name that is not (a
// patch may carry any bytes) gets U+FFFD for each byte that is no part of
// a well-formed sequence, and its bytes in hexadecimal under key + "Bytes",
// so that nothing of it is lost.
void putName(nlohmann::ordered_json& json, const std::string& key, const std::string& name) {
  std::string text;
  bool wellFormed = true;
  for (size_t at = 0; at < name.size();) {
    // ASCII bytes are taken directly and only the others go to utf8Length, where a length of 0
    // marks a byte that starts no well-formed sequence.
    const size_t length = static_cast<unsigned char>(name[at]) < 0x80 ? 1 : utf8Length(name, at);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      wellFormed = false;
      // Only the one bad byte is passed over, so a good sequence right behind it is still kept.
      // The bytes 61 FF 62 become a, U+FFFD, b, and the hexadecimal text is 61ff62.
      ++at;
    } else {
      text.append(name, at, length);
      at += length;
    }
  }
  json[key] = text;
  if (wellFormed) return;
  std::string hex;
  // Unsigned, because a negative char would be widened with its sign and no longer print as two
  // digits.
  for (unsigned char c : name) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(c));
    hex += pair;
  }
  json[key + "Bytes"] = hex;
}

nlohmann::ordered_json candidateJson(const ListedCandidate& candidate, const std::string& recordName) {
  const CandidateEntry& e = candidate.entry;
  nlohmann::ordered_json streams = nlohmann::ordered_json::array();
  uint64_t delta = 0;
  for (uint32_t length : e.streamLength) {
    streams.push_back(length);
    delta += length;
  }
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // The record's name is filled in for an empty one, so a reader of the JSON need not know that
  // rule; the text listing leaves the name out instead.
  putName(json, "name", candidate.name.empty() ? recordName : candidate.name);
  json["sourceSize"] = e.sourceSize;
  json["sourceCrc"] = e.sourceCrc;
  json["deltaSize"] = delta;
  json["streamLengths"] = streams;
  json["tailPeriod"] = e.tailPeriod;
  json["deltaFlags"] = e.deltaFlags;
  json["blockSize"] = e.blockSize;
  const ListedTransform& transform = candidate.transform;
  if (transform.kind != 0) {
    json["transform"] = {{"executable", executableKindName(transform.kind)},
                         {"referencesCorrected", transform.references},
                         {"mapRanges", transform.ranges},
                         {"codeFilter", transform.codeFilter}};
  } else {
    // The key is present either way, with null for a candidate without a transform.
    json["transform"] = nullptr;
  }
  return json;
}

const char* kindName(uint8_t kind) {
  switch (kind) {
    case kRecordUpdate:
      return "update";
    case kRecordNewFile:
      return "new file";
    case kRecordObsolete:
      return "obsolete";
  }
  return "unknown";
}

// The keys depend on the kind: an obsolete record ends after its name, a new file after its
// execute bits, and only an update goes on to flags and candidates. ordered_json keeps the order
// of insertion, so moving an assignment moves the key in the output.
nlohmann::ordered_json recordJson(const ListedRecord& record) {
  nlohmann::ordered_json json = {{"kind", kindName(record.kind)}};
  putName(json, "name", record.name);
  if (record.kind == kRecordObsolete) return json;
  json["newSize"] = record.newSize;
  if (record.kind == kRecordUpdate) json["newCrc"] = record.newCrc;
  json["timeStamp"] = record.newTimeStamp;
  json["timeStampText"] = stampText(record.newTimeStamp);
  json["executeBits"] = record.executeBits;
  if (record.kind != kRecordUpdate) return json;
  json["optional"] = (record.updateFlags & kUpdateOptional) != 0;
  json["quiet"] = (record.updateFlags & kUpdateQuietOptional) != 0;
  json["regions"] = (record.updateFlags & kUpdateHasRegions) != 0;
  // Made an array explicitly: a default json value is null, and would be printed so for a record
  // without candidates.
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (const ListedCandidate& candidate : record.candidates) candidates.push_back(candidateJson(candidate, record.name));
  json["candidates"] = candidates;
  return json;
}

}  // namespace

void printListing(const PatchListing& listing, std::ostream& out) {
  out << "Patch: " << listing.fileSize << " bytes (stub " << listing.stubSize << ", extension block "
      << listing.extensionLength << ", payload " << listing.payloadLength << "), container "
      << listing.containerSize << " bytes\n";
  out << "Stub: " << stubKindName(listing.stubKind) << " applier, " << listing.stubSize << " bytes"
      << (listing.stubFile.empty() ? "" : ", as " + shownName(listing.stubFile));
  // The stub's line is still open here, so the certificates join it before the newline below.
  if (listing.certificateLength != 0) {
    out << ", signed (" << listing.certificateLength << " bytes of certificates)";
  }
  out << "\n";
  out << "Codec: " << listing.codec;
  if (!listing.codecParameters.empty()) out << " (" << listing.codecParameters << ")";
  // A stored payload went through no codec, so it gets no count of parts.
  if (listing.codec != "stored") {
    out << ", " << listing.parts << (listing.parts == 1 ? " part" : " parts, decoded side by side");
  }
  out << "\n";
  out << "Flags: " << ((listing.patchFlags & kFlagCompressed) ? "compressed" : "stored") << ", "
      << ((listing.patchFlags & kFlagNoConfirmation) ? "no confirmation" : "confirmation asked") << "\n";
  // The two texts separate their lines differently, the notice with a zero byte and the comment
  // with a carriage return. printListingJson passes the same pair and must change with this.
  printText("Notice", listing.text, 0x00, out);
  printText("Comment", listing.comment, 0x0D, out);
  size_t counts[4] = {};
  for (size_t r = 0; r < listing.roots.size(); ++r) {
    const ListedRoot& root = listing.roots[r];
    // The conversion to int makes the stream print a number; a one-byte kind would come out as a
    // character.
    out << "Root " << (r + 1) << ": kind " << int{root.rootKind}
        << (root.rootKind == kCommandLineRoot ? " (command line)" : "") << ", backup folder "
        << shownName(root.backupFolderName) << ", " << root.records.size() << " records\n";
    for (const ListedRecord& record : root.records) {
      printRecord(record, out);
      // The mask keeps the index within the four slots whatever the kind's value is.
      ++counts[record.kind & 3];
    }
  }
  // Slots 1, 2 and 3 are read as update, new file and obsolete, so this line depends on the values
  // of the record kind constants. Slot 0 is counted but not shown.
  out << "Records: " << counts[1] << " update, " << counts[2] << " new file, " << counts[3] << " obsolete\n";
}

// Builds the document from the inside out, since each finished part is copied into the one around
// it: records into roots, then roots, sections and stub into the whole. A value changed after its
// copy would not show.
void printListingJson(const PatchListing& listing, std::ostream& out) {
  nlohmann::ordered_json roots = nlohmann::ordered_json::array();
  for (const ListedRoot& root : listing.roots) {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const ListedRecord& record : root.records) records.push_back(recordJson(record));
    nlohmann::ordered_json json = {{"kind", root.rootKind}, {"commandLine", root.rootKind == kCommandLineRoot}};
    putName(json, "backupFolder", root.backupFolderName);
    json["records"] = records;
    roots.push_back(json);
  }
  nlohmann::ordered_json extension = nlohmann::ordered_json::array();
  for (const ListedSection& section : listing.extension) {
    // Two pairs that each begin with a string make nlohmann build an object here, not a nested
    // array.
    extension.push_back({{"kind", section.kind}, {"length", section.length}});
  }
  nlohmann::ordered_json stub = {{"kind", stubKindName(listing.stubKind)}, {"size", listing.stubSize}};
  if (listing.stubFile.empty()) {
    stub["file"] = nullptr;
  } else {
    putName(stub, "file", listing.stubFile);
  }
  stub["certificateLength"] = listing.certificateLength;
  const nlohmann::ordered_json document = {
      {"format", "qlbuild-listing"},
      {"version", 1},
      {"fileSize", listing.fileSize},
      {"stub", stub},
      {"payloadLength", listing.payloadLength},
      {"codec", listing.codec},
      {"codecParameters", listing.codecParameters},
      {"parts", listing.parts},
      {"flags",
       {{"compressed", (listing.patchFlags & kFlagCompressed) != 0},
        {"noConfirmation", (listing.patchFlags & kFlagNoConfirmation) != 0},
        {"integrityRecord", listing.integrityRecord}}},
      {"container", {{"size", listing.containerSize}, {"crc", listing.containerCrc}}},
      {"extension", {{"length", listing.extensionLength}, {"sections", extension}}},
      {"notice", utf8Of437(listing.text, 0x00)},
      {"comment", utf8Of437(listing.comment, 0x0D)},
      {"roots", roots}};
  // dump throws on a string that is not UTF-8, which is why names pass through putName and the
  // texts through utf8Of437. It returns the whole text before any is written, so such a failure
  // leaves the stream without half a document.
  out << document.dump(2) << "\n";
}

}  // namespace ql::qlbuild
