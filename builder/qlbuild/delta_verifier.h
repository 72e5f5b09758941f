// Proof that a delta works before it goes into a patch: the delta is decoded
// by the applier's own decoder, over real files, exactly as the check pass
// will decode it, and the result is compared with the wanted file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "format/container_writer.h"
#include "format/delta_stream_writer.h"

namespace ql {
class PosixPlatform;
class FilePool;
}  // namespace ql

namespace ql::qlbuild {

class DeltaVerifier {
 public:
  // Works in a private directory made under `parent`, removed again when the
  // verifier goes.
  explicit DeltaVerifier(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~DeltaVerifier();
  DeltaVerifier(const DeltaVerifier&) = delete;
  DeltaVerifier& operator=(const DeltaVerifier&) = delete;

  // Decodes `delta` over `source` and returns "" when the result has the
  // length, the CRC-32 register and the bytes of `target`; otherwise a
  // sentence saying what went wrong.
  // With `transform`, the source is read through the view that the
  // transform makes of it, as the applier reads it.
  std::string verify(std::span<const uint8_t> source, const builder::EncodedDelta& delta,
                     std::span<const uint8_t> target, const builder::CandidateTransform* transform = nullptr);

  // The private directory the verifier works in.
  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::string runDecoder(const builder::EncodedDelta& delta, uint32_t targetLength,
                         const builder::CandidateTransform* transform, uint32_t& crc, uint32_t& written);

  std::filesystem::path directory_;
  std::unique_ptr<PosixPlatform> platform_;
  std::unique_ptr<FilePool> pool_;
};

}  // namespace ql::qlbuild
