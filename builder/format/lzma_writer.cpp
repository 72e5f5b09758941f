#include "format/lzma_writer.h"

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace ql::builder {
namespace {

// The preset's search with the settings' literal coding, and a dictionary
// just large enough for the part: no match can reach further back.
lzma_options_lzma optionsFor(const LzmaSettings& settings, size_t partLength) {
  lzma_options_lzma options{};
  // The preset fills the whole struct, so it has to run before the settings overwrite single
  // fields. A nonzero return means failure.
  if (lzma_lzma_preset(&options, settings.preset | (settings.extreme ? LZMA_PRESET_EXTREME : 0)) != 0) {
    throw std::runtime_error("liblzma knows no preset " + std::to_string(settings.preset));
  }
  if (settings.lc + settings.lp > kLzmaMaxLcPlusLp) throw std::invalid_argument("lc + lp over the applier's limit");
  options.lc = settings.lc;
  options.lp = settings.lp;
  options.pb = settings.pb;
  options.nice_len = settings.niceLength;
  // The size only ever shrinks: with a preset dictionary of 8 MiB, a 1 MiB part gets 1 MiB and a
  // 1000-byte part gets liblzma's minimum of 4096.
  const size_t wanted = std::max<size_t>(partLength, LZMA_DICT_SIZE_MIN);
  if (wanted < options.dict_size) options.dict_size = static_cast<uint32_t>(wanted);
  return options;
}

// Cuts `data` into parts by the settings, at most kMaxLzmaParts.
std::vector<size_t> partStarts(size_t size, const LzmaSettings& settings) {
  const size_t largest = std::max<size_t>(settings.partSize, 1);
  size_t step = largest;
  if (size <= settings.equalPartsUpTo) {
    const size_t byLargest = size / largest + (size % largest != 0 ? 1 : 0);
    const size_t bySmallest = size / std::max<size_t>(settings.smallestPart, 1);
    const size_t count = std::max<size_t>({byLargest, std::min(settings.partsWanted, bySmallest), 1});
    step = std::max<size_t>((size + count - 1) / count, 1);
  }
  step = std::max(step, (size + kMaxLzmaParts - 1) / kMaxLzmaParts);
  if (step > kMaxLzmaPartLength) throw std::invalid_argument("LZMA parts larger than the applier takes");
  std::vector<size_t> starts;
  for (size_t at = 0; at < size || starts.empty(); at += step) starts.push_back(at);
  return starts;
}

// Starts liblzma's raw LZMA1 encoder in `stream` with the settings for
// `size` bytes of input, and gives the property bytes that go with it.
// The stream has no end marker: the applier knows each part's length from
// the codec section and stops there, and the marker would cost some six
// bytes a part.
void startEncoder(lzma_stream& stream, size_t size, const LzmaSettings& settings,
                  std::array<uint8_t, kLzmaPropertiesSize>& properties) {
  lzma_options_lzma options = optionsFor(settings, size);
  options.ext_flags = 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_encode(&filters[0], properties.data()) != LZMA_OK) {
    throw std::runtime_error("liblzma cannot encode the LZMA properties");
  }
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("liblzma's LZMA1 encoder cannot start");
}

// Frees the encoder; throws unless it ended its stream.
void finishEncoder(lzma_stream& stream, lzma_ret result) {
  lzma_end(&stream);
  if (result != LZMA_STREAM_END) throw std::runtime_error("liblzma's LZMA1 encoder failed: " + std::to_string(result));
}

}  // namespace

uint64_t lzmaEncoderMemory(const LzmaSettings& settings, size_t partLength) {
  lzma_options_lzma options = optionsFor(settings, partLength);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const uint64_t bytes = lzma_raw_encoder_memusage(filters);
  if (bytes == UINT64_MAX) throw std::runtime_error("liblzma cannot size the LZMA1 encoder");
  return bytes;
}

size_t lzmaPartsAtOnce(const LzmaSettings& settings, size_t partLength) {
  if (settings.encoderMemory == 0) return SIZE_MAX;
  return static_cast<size_t>(std::max<uint64_t>(settings.encoderMemory / lzmaEncoderMemory(settings, partLength), 1));
}

size_t evenlyPerRound(size_t count, size_t atOnce) {
  atOnce = std::max<size_t>(atOnce, 1);
  const size_t rounds = count / atOnce + (count % atOnce != 0 ? 1 : 0);
  return rounds == 0 ? atOnce : (count + rounds - 1) / rounds;
}

Bytes lzmaRawStream(std::span<const uint8_t> data, const LzmaSettings& settings,
                    std::array<uint8_t, kLzmaPropertiesSize>& properties) {
  lzma_stream stream = LZMA_STREAM_INIT;
  startEncoder(stream, data.size(), settings, properties);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  Bytes out(data.size() + data.size() / 64 + 1024);
  lzma_ret result = LZMA_OK;
  while (result == LZMA_OK) {
    if (stream.total_out == out.size()) out.resize(out.size() * 2);
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = out.size() - stream.total_out;
    result = lzma_code(&stream, LZMA_FINISH);
  }
  out.resize(stream.total_out);
  finishEncoder(stream, result);
  return out;
}

size_t lzmaRawSize(std::span<const uint8_t> data, const LzmaSettings& settings) {
  return lzmaRawSize(std::span<const std::span<const uint8_t>>(&data, 1), settings);
}

// The output goes through one small buffer, written over again, and the
// pieces go in one after another: an estimate on many threads at once
// holds no copy of what it packs. The encoder reads its input into a
// window of its own and codes a position only once it holds the bytes
// that follow it, so its output does not depend on where the pieces meet.
size_t lzmaRawSize(std::span<const std::span<const uint8_t>> pieces, const LzmaSettings& settings) {
  size_t total = 0;
  for (const std::span<const uint8_t> piece : pieces) total += piece.size();
  std::array<uint8_t, kLzmaPropertiesSize> properties{};
  lzma_stream stream = LZMA_STREAM_INIT;
  startEncoder(stream, total, settings, properties);
  std::array<uint8_t, 16384> out;
  lzma_ret result = LZMA_OK;
  for (size_t k = 0; result == LZMA_OK; ) {
    while (k < pieces.size() && stream.avail_in == 0) {
      stream.next_in = pieces[k].data();
      stream.avail_in = pieces[k].size();
      ++k;
    }
    stream.next_out = out.data();
    stream.avail_out = out.size();
    result = lzma_code(&stream, k < pieces.size() || stream.avail_in > 0 ? LZMA_RUN : LZMA_FINISH);
  }
  const size_t size = stream.total_out;
  finishEncoder(stream, result);
  return size;
}

namespace {

// The settings with each of `codings` in turn, after the settings' own.
std::vector<LzmaSettings> withCodings(const LzmaSettings& settings, const std::vector<LzmaCoding>& codings) {
  std::vector<LzmaSettings> trials{settings};
  for (const LzmaCoding& coding : codings) {
    LzmaSettings trial = settings;
    trial.lc = coding.lc;
    trial.lp = coding.lp;
    trial.pb = coding.pb;
    trials.push_back(trial);
  }
  return trials;
}

// The settings' coding first, then the others that the fastest preset
// ranks, where the container is small enough for them.
std::vector<LzmaSettings> codingTrials(size_t size, const LzmaSettings& settings) {
  if (size > settings.codingsUpTo) return {settings};
  return withCodings(settings, settings.otherCodings);
}

// The settings' coding first, then the others that are packed in full.
std::vector<LzmaSettings> strongTrials(size_t size, const LzmaSettings& settings) {
  if (size <= settings.codingsUpTo || size > settings.strongCodingsUpTo) return {settings};
  return withCodings(settings, settings.strongCodings);
}

// The parts of `data` cut at `starts`, each packed with every one of the
// settings given (parts of the first settings first), on the caller's
// threads one at a time, as many at once as the encoders' memory bound
// lets.
std::vector<Bytes> packedParts(std::span<const uint8_t> data, const std::vector<size_t>& starts,
                               const std::vector<LzmaSettings>& each, const LzmaSettings& settings,
                               std::vector<std::array<uint8_t, kLzmaPropertiesSize>>& properties) {
  const size_t count = starts.size();
  std::vector<Bytes> packs(each.size() * count);
  properties.assign(packs.size(), {});
  const auto pack = [&](size_t j) {
    const size_t k = j % count;
    const size_t end = k + 1 < count ? starts[k + 1] : data.size();
    packs[j] = lzmaRawStream(data.subspan(starts[k], end - starts[k]), each[j / count], properties[j]);
  };
  if (settings.forEach) {
    // The first part is the largest.
    const size_t largest = count > 1 ? starts[1] : data.size();
    size_t fit = SIZE_MAX;
    for (const LzmaSettings& one : each) fit = std::min(fit, lzmaPartsAtOnce(one, largest));
    settings.forEach(packs.size(), evenlyPerRound(packs.size(), fit), pack);
  } else {
    for (size_t j = 0; j < packs.size(); ++j) pack(j);
  }
  return packs;
}

// The trial whose parts (trial t's at t * count onwards) add up to the
// fewest bytes; the first among equals.
size_t smallestTotal(const std::vector<Bytes>& packs, size_t count) {
  size_t chosen = 0, smallest = SIZE_MAX;
  for (size_t t = 0; t * count < packs.size(); ++t) {
    size_t bytes = 0;
    for (size_t k = 0; k < count; ++k) bytes += packs[t * count + k].size();
    if (bytes < smallest) {
      smallest = bytes;
      chosen = t;
    }
  }
  return chosen;
}

// Which of the trials packs smallest by liblzma's fastest preset, which
// ranks literal codings as the strongest does at a fraction of its time;
// the first among equals.
size_t smallestCoding(std::span<const uint8_t> data, const std::vector<size_t>& starts,
                      const std::vector<LzmaSettings>& trials, const LzmaSettings& settings) {
  std::vector<LzmaSettings> fast = trials;
  for (LzmaSettings& trial : fast) {
    trial.preset = 0;
    trial.extreme = false;
    trial.niceLength = 128;
  }
  std::vector<std::array<uint8_t, kLzmaPropertiesSize>> properties;
  return smallestTotal(packedParts(data, starts, fast, settings, properties), starts.size());
}

// The chosen coding with the settings' own search, then with the other of
// the preset's two searches (the extreme one or the plain one): on the
// sparse streams of small deltas neither packs smaller throughout (libz's
// delta is 24 bytes smaller with the extreme one, libc6's tree 47 bytes
// larger), and on a small container both take a few milliseconds.
std::vector<LzmaSettings> bothSearches(const LzmaSettings& chosen) {
  LzmaSettings other = chosen;
  other.extreme = !chosen.extreme;
  return {chosen, other};
}

}  // namespace

// A small container's literal coding is chosen first by the fastest
// preset and then packed with both searches; a medium one's parts are
// packed with each of the strong trials' codings at once. The smallest is
// kept, and its parts are joined in order.
PackedPayload lzmaPackedPayload(std::span<const uint8_t> data, const LzmaSettings& settings) {
  const std::vector<size_t> starts = partStarts(data.size(), settings);
  const std::vector<LzmaSettings> trials = codingTrials(data.size(), settings);
  const size_t chosen = trials.size() > 1 ? smallestCoding(data, starts, trials, settings) : 0;
  std::vector<std::array<uint8_t, kLzmaPropertiesSize>> properties;
  const std::vector<LzmaSettings> each =
      trials.size() > 1 ? bothSearches(trials[chosen]) : strongTrials(data.size(), settings);
  std::vector<Bytes> packs = packedParts(data, starts, each, settings, properties);
  const size_t count = starts.size();
  const size_t kept = smallestTotal(packs, count);
  const std::vector<Bytes> parts(std::make_move_iterator(packs.begin() + static_cast<ptrdiff_t>(kept * count)),
                                 std::make_move_iterator(packs.begin() + static_cast<ptrdiff_t>((kept + 1) * count)));
  properties.erase(properties.begin(), properties.begin() + static_cast<ptrdiff_t>(kept * count));
  PackedPayload packed;
  packed.codec = kPayloadCodecLzma;
  // The parts differ only in their dictionary size, which is that of the
  // part; the first part's is the largest, and a decoder that takes it
  // takes them all.
  packed.properties = properties[0];
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      if (packed.data.size() > 0xFFFFFFFFu || starts[k] > 0xFFFFFFFFu) throw std::invalid_argument("payload over 4 GiB");
      packed.joins.push_back({static_cast<uint32_t>(packed.data.size()), static_cast<uint32_t>(starts[k])});
    }
    appendBytes(packed.data, parts[k]);
  }
  return packed;
}

}  // namespace ql::builder
