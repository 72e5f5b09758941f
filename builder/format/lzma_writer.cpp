#include "format/lzma_writer.h"

#include <lzma.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace ql::builder {
namespace {

// The preset's search with the settings' literal coding, and a dictionary
// just large enough for the part: no match can reach further back.
lzma_options_lzma optionsFor(const LzmaSettings& settings, size_t partLength) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, settings.preset | (settings.extreme ? LZMA_PRESET_EXTREME : 0)) != 0) {
    throw std::runtime_error("liblzma knows no preset " + std::to_string(settings.preset));
  }
  if (settings.lc + settings.lp > kLzmaMaxLcPlusLp) throw std::invalid_argument("lc + lp over the applier's limit");
  options.lc = settings.lc;
  options.lp = settings.lp;
  options.pb = settings.pb;
  options.nice_len = settings.niceLength;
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

Bytes lzmaRawStream(std::span<const uint8_t> data, const LzmaSettings& settings,
                    std::array<uint8_t, kLzmaPropertiesSize>& properties) {
  lzma_options_lzma options = optionsFor(settings, data.size());
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_encode(&filters[0], properties.data()) != LZMA_OK) {
    throw std::runtime_error("liblzma cannot encode the LZMA properties");
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("liblzma's LZMA1 encoder cannot start");
  Bytes out(data.size() + data.size() / 64 + 1024);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  lzma_ret result = LZMA_OK;
  while (result == LZMA_OK) {
    if (stream.total_out == out.size()) out.resize(out.size() * 2);
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = out.size() - stream.total_out;
    result = lzma_code(&stream, LZMA_FINISH);
  }
  out.resize(stream.total_out);
  lzma_end(&stream);
  if (result != LZMA_STREAM_END) throw std::runtime_error("liblzma's LZMA1 encoder failed: " + std::to_string(result));
  return out;
}

// Parts go to the caller's threads one at a time, as many at once as the
// encoders' memory bound lets, and are joined in order.
PackedPayload lzmaPackedPayload(std::span<const uint8_t> data, const LzmaSettings& settings) {
  const std::vector<size_t> starts = partStarts(data.size(), settings);
  std::vector<Bytes> parts(starts.size());
  std::vector<std::array<uint8_t, kLzmaPropertiesSize>> properties(starts.size());
  const auto pack = [&](size_t k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    parts[k] = lzmaRawStream(data.subspan(starts[k], end - starts[k]), settings, properties[k]);
  };
  if (settings.forEach) {
    // The first part is the largest. Parts that take more than one round
    // of encoders are spread evenly over as many rounds, which takes no
    // longer and holds fewer encoders at once.
    const size_t largest = starts.size() > 1 ? starts[1] : data.size();
    const size_t fit = lzmaPartsAtOnce(settings, largest), count = starts.size();
    const size_t rounds = count / fit + (count % fit != 0 ? 1 : 0);
    settings.forEach(count, (count + rounds - 1) / rounds, pack);
  } else {
    for (size_t k = 0; k < starts.size(); ++k) pack(k);
  }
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
