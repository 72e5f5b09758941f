// The attached payload: header and trailer fields, the raw deflate stream as
// the applier inflates it, and the damage options.
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

#include "builder/writer_test_helpers.h"
#include "common/integrity_record.h"
#include "format/bytes.h"
#include "format/payload_writer.h"

namespace ql::builder {
namespace {

using testhelpers::part;

// Inflates raw deflate data the way the applier sets zlib up, and reports
// whether the stream ended exactly at the end of the data.
struct Inflated {
  Bytes bytes;
  bool ended = false;
  size_t consumed = 0;
};

// Z_SYNC_FLUSH in 1024-byte steps, like the applier's feeding loop.
Inflated inflateRaw(std::span<const uint8_t> data) {
  z_stream stream{};
  // Negative window bits select raw deflate, without zlib's header and checksum, with the full 32
  // KiB window. Nothing but the end code and the byte counts therefore tells whether the stream
  // was whole.
  EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  Inflated result;
  int code = Z_OK;
  // A cut stream gives Z_OK while bytes still come out, then Z_BUF_ERROR once the input is used
  // up. The loop then stops without Z_STREAM_END, and ended stays false.
  while (code == Z_OK) {
    uint8_t buffer[1024];
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_SYNC_FLUSH);
    // avail_out holds the room left over, so the difference is what this step produced. It is
    // appended before the code is looked at, which keeps the output of the last step too.
    result.bytes.insert(result.bytes.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    if (code == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  result.ended = code == Z_STREAM_END;
  // total_in counts only what the stream itself used, so bytes behind its end show up as consumed
  // being less than the data size.
  result.consumed = stream.total_in;
  inflateEnd(&stream);
  return result;
}

// Compressible but not trivial: repeated text with a counter in it.
Bytes sampleContainer(size_t size) {
  Bytes bytes;
  // The last record may overshoot, and the resize below cuts it to length. For size 0 the loop
  // does not run and the container is empty.
  for (size_t i = 0; bytes.size() < size; ++i) appendBytes(bytes, bytesOf("record " + std::to_string(i % 97) + ";"));
  bytes.resize(size);
  return bytes;
}

TEST(PatchWriterPayload, HeaderFieldsSitAtTheirOffsets) {
  PatchHeaderFields fields;
  fields.unreadValue = 30;
  fields.unreadByte = 2;
  fields.flags = kFlagCompressed | kFlagNoConfirmation;
  for (size_t i = 0; i < fields.unusedBlock.size(); ++i) fields.unusedBlock[i] = static_cast<uint8_t>(0xA0 + i);
  fields.textLength = 444;
  fields.commentLength = 0x0102;

  const Bytes header = encodePatchHeader(fields);
  ASSERT_EQ(header.size(), kPatchHeaderSize);
  EXPECT_EQ(part(header, 0, 4), (Bytes{0x43, 0x84, 0x7F, 0x3E}));
  EXPECT_EQ(readU32(header, 4), 30u);
  EXPECT_EQ(header[8], 2);
  EXPECT_EQ(header[9], 0x03);
  EXPECT_EQ(header[10], 0xA0);
  EXPECT_EQ(header[73], 0xA0 + 63);
  EXPECT_EQ(readU16(header, 74), 444);
  EXPECT_EQ(readU16(header, 76), 0x0102);

  EXPECT_EQ(encodePatchTrailer(505631), (Bytes{0x1F, 0xB7, 0x07, 0x00, 0x43, 0x84, 0x7F, 0x3E}));
}

TEST(PatchWriterPayload, DataInflatesToTheContainerAndEndsAtTheTrailer) {
  struct Case {
    size_t containerSize;
    PayloadOptions options;
    uint8_t expectedFlags;
  };
  PayloadOptions stored;
  stored.compressed = false;
  PayloadOptions fast;
  fast.level = 1;
  fast.noConfirmation = true;
  PayloadOptions otherBits;
  otherBits.otherFlagBits = 0x80;
  PayloadOptions storedEmpty = stored;
  // 70000 bytes exceed both the 32 KiB deflate window and a 16-bit count. The empty container is
  // tried both ways, since deflate still writes an end mark for it while stored data has no bytes
  // at all.
  const Case cases[] = {
      {5000, {}, kFlagCompressed},
      {5000, fast, kFlagCompressed | kFlagNoConfirmation},
      {70000, otherBits, kFlagCompressed | 0x80},
      {5000, stored, 0},
      {0, storedEmpty, 0},
      {0, {}, kFlagCompressed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.containerSize << " flags " << int(c.expectedFlags));
    const Bytes container = sampleContainer(c.containerSize);
    const Bytes payload = buildPayload(container, 3, 2, c.options);

    // The offsets below are subtracted from the size, and on a shorter payload they would wrap
    // around to huge values.
    ASSERT_GE(payload.size(), kPatchHeaderSize + kPatchTrailerSize);
    // The stored length covers header, data and the trailer itself.
    EXPECT_EQ(readU32(payload, payload.size() - 8), payload.size());  // payloadLength
    EXPECT_EQ(readU32(payload, payload.size() - 4), kPatchMagic);
    EXPECT_EQ(readU32(payload, 0), kPatchMagic);
    EXPECT_EQ(payload[9], c.expectedFlags);
    EXPECT_EQ(readU16(payload, 74), 3);
    EXPECT_EQ(readU16(payload, 76), 2);

    const Bytes data = part(payload, kPatchHeaderSize, payload.size() - kPatchHeaderSize - kPatchTrailerSize);
    if (c.options.compressed) {
      const Inflated inflated = inflateRaw(data);
      EXPECT_TRUE(inflated.ended);
      // Equality means that no stray byte lies between the end of the stream and the trailer.
      EXPECT_EQ(inflated.consumed, data.size());
      EXPECT_EQ(inflated.bytes, container);
      // Even an empty container deflates to a few bytes, so only a filled one can be expected to
      // shrink.
      if (c.containerSize > 0) {
        EXPECT_LT(data.size(), container.size());
      }
    } else {
      EXPECT_EQ(data, container);
    }
  }
}

TEST(PatchWriterPayload, ModelPayloadTakesItsIntroLengthsFromTheTexts) {
  ContainerModel model;
  model.text = Bytes(444, 'T');
  model.comment = bytesOf("C\r");
  model.roots.push_back(Root{});
  const Bytes payload = buildPayload(model);
  EXPECT_EQ(readU16(payload, 74), 444);
  EXPECT_EQ(readU16(payload, 76), 2);

  const Bytes data = part(payload, kPatchHeaderSize, payload.size() - kPatchHeaderSize - kPatchTrailerSize);
  EXPECT_EQ(inflateRaw(data).bytes, serialiseContainer(model));

  ContainerModel huge;
  // 0x10000 is one more than the 16-bit length field can hold. Without an override the build
  // throws; with textLength given, the same model is accepted and the given 5 is stored.
  huge.text = Bytes(0x10000, 'T');
  EXPECT_THROW(buildPayload(huge), std::invalid_argument);
  PayloadOptions lying;
  lying.textLength = 5;
  EXPECT_EQ(readU16(buildPayload(huge, lying), 74), 5);
}

TEST(PatchWriterPayload, DamageOptionsOverrideTheStoredValues) {
  const Bytes container = sampleContainer(4000);
  // The undamaged data length comes from a build of the same container with default options, so
  // the cut below is half of the real stream whatever size zlib makes it.
  const size_t fullData = buildPayload(container, 0, 0).size() - kPatchHeaderSize - kPatchTrailerSize;

  PayloadOptions damaged;
  damaged.payloadLength = 77;
  damaged.headerMagic = 0x01020304;
  damaged.trailerMagic = 0;
  damaged.truncateDataTo = fullData / 2;
  damaged.extraData = {0xEE, 0xEE};
  damaged.textLength = 0xFFFF;
  damaged.commentLength = 1003;
  const Bytes payload = buildPayload(container, 0, 0, damaged);

  // The false length of 77 changes only the stored field. The real size still counts the halved
  // data and the two extra bytes.
  EXPECT_EQ(payload.size(), kPatchHeaderSize + fullData / 2 + 2 + kPatchTrailerSize);
  EXPECT_EQ(readU32(payload, payload.size() - 8), 77u);
  EXPECT_EQ(readU32(payload, payload.size() - 4), 0u);
  EXPECT_EQ(readU32(payload, 0), 0x01020304u);
  EXPECT_EQ(readU16(payload, 74), 0xFFFF);
  EXPECT_EQ(readU16(payload, 76), 1003);
  // The extra bytes follow the cut data directly, so they are the two in front of the 8-byte
  // trailer.
  EXPECT_EQ(part(payload, payload.size() - 10, 2), (Bytes{0xEE, 0xEE}));

  // The cut stream inflates to a prefix of the container and never ends.
  const Inflated cut = inflateRaw(part(payload, kPatchHeaderSize, fullData / 2));
  EXPECT_FALSE(cut.ended);
  EXPECT_LT(cut.bytes.size(), container.size());
  EXPECT_EQ(cut.bytes, part(container, 0, cut.bytes.size()));
}

TEST(PatchWriterPayload, AttachPutsThePayloadBehindTheImageWhereTheTrailerFindsIt) {
  // The literal is split because \x would also take the E as a hex digit.
  const Bytes stub = bytesOf("\x7F" "ELF program image of any size");
  const Bytes payload = buildPayload(sampleContainer(300), 0, 0);
  const Bytes file = attach(stub, payload);

  ASSERT_EQ(file.size(), stub.size() + payload.size());
  EXPECT_EQ(part(file, 0, stub.size()), stub);
  // Stepping back from the end of the file by the stored length must land on the header, which is
  // just where the stub ends.
  const size_t headerPosition = file.size() - readU32(file, file.size() - 8);
  EXPECT_EQ(headerPosition, stub.size());
  EXPECT_EQ(readU32(file, headerPosition), kPatchMagic);
}

// The execute bits section ends at the last record with any: the applier
// reads the records behind it as having none, and a patch without any
// carries no section at all.
TEST(PatchWriterPayload, ExecuteBitsSectionStopsAtTheLastRecordWithAny) {
  struct Case {
    const char* name;
    Bytes bits;
    Bytes stored;  // the section's bytes; empty: no section
  };
  const Case cases[] = {
      {"no records", {}, {}},
      {"none with bits", {0, 0, 0}, {}},
      {"the first alone", {0111, 0, 0}, {0111}},
      {"one in the middle", {0, 0100, 0, 0}, {0, 0100}},
      {"the last", {0, 0, 0111}, {0, 0, 0111}},
  };
  for (const Case& c : cases) {
    const Bytes block = encodeExecuteBitsExtension(c.bits);
    if (c.stored.empty()) {
      EXPECT_TRUE(block.empty()) << c.name;
      continue;
    }
    Bytes expected = {kExtensionExecuteBits};
    appendU32(expected, static_cast<uint32_t>(c.stored.size()));
    appendBytes(expected, c.stored);
    EXPECT_EQ(block, expected) << c.name;
  }
}

}  // namespace
}  // namespace ql::builder
