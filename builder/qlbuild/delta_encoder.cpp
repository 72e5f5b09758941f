#include "qlbuild/delta_encoder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "format/container_writer.h"
#include "format/crc.h"
#include "format/lzma_writer.h"
#include "qlbuild/block_matcher.h"
#include "qlbuild/executor.h"
#include "qlbuild/stage_times.h"
#include "qlbuild/strong_deflate.h"

namespace ql::qlbuild {

// Tail period 1 gives every copy its own tail length, which the planner
// chooses per copy; deltaFlags 0: added tails, no reach into the output.
builder::DeltaParams deltaEncoderParams(const PlanOptions& plan) {
  builder::DeltaParams params;
  params.tailPeriod = 1;
  params.deltaFlags = 0;
  params.blockSize = plan.blockSize;
  return params;
}

namespace {

// Larger targets are planned once, with the last (longest) minCopy choice:
// their second plan would hold another copy of the streams at the builder's
// peak of memory, and on such files the choices differ little.
constexpr size_t kOneChoiceAbove = 32u << 20;

// Targets over 256 MiB are matched once, with the large-target margin: on
// those the further scans, plans and trial packs cost far more build time
// than they gain.
constexpr size_t kOneMarginAbove = 256u << 20;

// The memory that the deltas planned at once may hold together; each
// holds about kPlanBytesPerTargetByte bytes per target byte (its commands,
// the writer's output, its streams and the estimate's copy of them).
constexpr size_t kPlansInFlightBytes = 32u << 20;
constexpr size_t kPlanBytesPerTargetByte = 4;

// Targets below this size are encoded on the calling thread alone.
constexpr size_t kThreadsFrom = 256u << 10;

// Entries of a match memo whose scans run side by side: those that run at
// once keep within this many positions of one another.
constexpr size_t kMemoWindow = size_t{1} << 19;

// The writer plays every command through its decoder model, so comparing its
// output with the target catches a planning mistake before anything else
// sees the delta; the applier's own decoder checks it again later. The
// writer compares as it goes rather than keeping the output, which would
// be one more copy of the target for every plan in flight.
builder::EncodedDelta planAndWrite(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                   const std::vector<Alignment>& alignments, const PlanOptions& plan) {
  std::vector<builder::DeltaCommand> commands;
  {
    const StageTimer timer(Stage::Plan);
    commands = planCommands(source, target, alignments, plan);
  }
  const StageTimer timer(Stage::Write);
  builder::DeltaStreamWriter writer(source, deltaEncoderParams(plan));
  writer.expectOutput(target);
  for (const builder::DeltaCommand& command : commands) writer.apply(command);
  std::vector<builder::DeltaCommand>().swap(commands);  // their bytes are in the writer now
  builder::EncodedDelta delta = writer.release();
  if (!writer.outputMatches()) throw std::logic_error("planned commands do not rebuild the target");
  delta.matches = alignments;
  return delta;
}

// LZMA's fastest preset ranks choices as its strongest does, at about
// deflate's speed.
builder::LzmaSettings estimateLzmaSettings() {
  builder::LzmaSettings settings;
  settings.preset = 0;
  settings.niceLength = 128;
  return settings;
}

// The packed size of a piece of the streams by the options' codec.
size_t estimatedBytes(std::span<const uint8_t> piece, EstimateCodec codec) {
  if (codec == EstimateCodec::Deflate) return estimateDeflatedSize(piece);
  return builder::lzmaRawSize(piece, estimateLzmaSettings());
}

// Streams of up to this many bytes in all are estimated in one piece.
constexpr size_t kEstimateWholeUpTo = 4u << 20;

// Larger ones are estimated in pieces of this size, side by side, so that
// the estimates of a few choices at once still keep every core busy. The
// fastest preset's dictionary (256 KiB) reaches back less than a piece, so
// a piece loses only its first stretch of history; but choices often lie
// within a fraction of a percent of one another, and smaller pieces, each
// starting without history, then rank them less faithfully.
constexpr size_t kEstimatePiece = 2u << 20;

// The five streams as they follow one another in the container. Large
// deltas are estimated piece by piece, each stream cut at fixed offsets, on
// `threads` threads: the pieces lose a little of their history, alike
// for every plan, so the ranking holds, and the streams are not copied.
size_t estimatedPatchBytes(const builder::EncodedDelta& delta, unsigned threads, EstimateCodec codec) {
  const StageTimer timer(Stage::Estimate);
  const builder::DeltaStreams& streams = delta.streams;
  size_t total = 0;
  for (int j = 0; j < kStreamCount; ++j) total += streams.stream(j).size();
  if (total > kEstimateWholeUpTo) {
    std::vector<std::span<const uint8_t>> pieces;
    for (int j = 0; j < kStreamCount; ++j) {
      const std::span<const uint8_t> stream(streams.stream(j));
      for (size_t at = 0; at < stream.size(); at += kEstimatePiece) {
        pieces.push_back(stream.subspan(at, std::min(kEstimatePiece, stream.size() - at)));
      }
    }
    std::vector<size_t> sizes(pieces.size());
    forEachParallel(pieces.size(), threads, [&](size_t k) { sizes[k] = estimatedBytes(pieces[k], codec); });
    size_t sum = 0;
    for (size_t size : sizes) sum += size;
    return sum;
  }
  if (codec == EstimateCodec::Lzma) {
    // LZMA takes the streams one after another, as they lie.
    std::array<std::span<const uint8_t>, kStreamCount> pieces;
    for (int j = 0; j < kStreamCount; ++j) pieces[j] = streams.stream(j);
    return builder::lzmaRawSize(pieces, estimateLzmaSettings());
  }
  builder::Bytes all;
  all.reserve(total);
  for (int j = 0; j < kStreamCount; ++j) {
    const builder::Bytes& stream = streams.stream(j);
    all.insert(all.end(), stream.begin(), stream.end());
  }
  return estimatedBytes(all, codec);
}

// The estimates of one target's plans. Plans often write the very same
// streams (on a file of a few hundred bytes every minCopy plans alike),
// and equal streams estimate equal, so each set is packed once; a set is
// known by its streams' lengths and CRC-32s.
class Estimates {
 public:
  Estimates(unsigned threads, EstimateCodec codec) : threads_(threads), codec_(codec) {}

  size_t of(const builder::EncodedDelta& delta) {
    Known key;
    for (int j = 0; j < kStreamCount; ++j) {
      key.lengths[j] = delta.streams.stream(j).size();
      key.crcs[j] = builder::rawCrc(delta.streams.stream(j));
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (const Known& known : known_) {
        if (known.lengths == key.lengths && known.crcs == key.crcs) return known.bytes;
      }
    }
    key.bytes = estimatedPatchBytes(delta, threads_, codec_);
    const std::lock_guard<std::mutex> lock(mutex_);
    known_.push_back(key);
    return key.bytes;
  }

 private:
  struct Known {
    std::array<size_t, kStreamCount> lengths{};
    std::array<uint32_t, kStreamCount> crcs{};
    size_t bytes = 0;
  };

  unsigned threads_;
  EstimateCodec codec_;
  std::mutex mutex_;
  std::vector<Known> known_;
};

// Every minCopy choice, with the tail split of this target and, from
// weakAlignmentsLiteralFrom bytes on, weak alignments as literal bytes; a
// large target gets the last choice alone. Whole gaps hold for the largest
// programs too: there a gap's first differences pack best beside the rest
// of it in the insert stream; split off into the tail stream they lie far
// from it, mostly in another LZMA part.
std::vector<PlanOptions> planChoices(const EncoderOptions& options, size_t targetSize, bool large) {
  std::vector<uint32_t> minCopies = options.minCopyChoices;
  if (minCopies.empty()) minCopies.push_back(options.plan.minCopy);
  if (large) minCopies = {minCopies.back()};
  const bool wholeGaps = targetSize >= options.wholeGapsFrom;
  const TailSplit split = options.tailSplit.value_or(wholeGaps ? TailSplit::WholeOrNothing : TailSplit::Longest);
  std::vector<PlanOptions> plans;
  for (uint32_t minCopy : minCopies) {
    PlanOptions plan = options.plan;
    plan.minCopy = minCopy;
    plan.tailSplit = split;
    plan.weakAlignmentsLiteral = targetSize >= options.weakAlignmentsLiteralFrom;
    plans.push_back(plan);
  }
  return plans;
}

// The best delta so far, what it was planned with and its estimate.
struct BestDelta {
  builder::EncodedDelta delta;
  PlanOptions plan;
  size_t bytes = 0;
};

// A further plan of the best delta: a step's variant of `base` in the
// step's `round` (only a shorter minCopy takes more than one), or nothing
// where the step does not apply to `base`.
using FurtherStep = std::optional<PlanOptions> (*)(const EncoderOptions& options, const std::vector<PlanOptions>& plans,
                                                   const PlanOptions& base, size_t round);

// Where the shortest minCopy choice won, a shorter one may win again: on a
// zip file whose every entry carries a new time stamp, one copy per entry
// beats leaving the entries' equal bytes as zero differences. Elsewhere they
// are not tried, since there they mostly cost and the estimates do not
// always see it; each shorter one only while the one before won.
std::optional<PlanOptions> shorterMinCopy(const EncoderOptions& options, const std::vector<PlanOptions>& plans,
                                          const PlanOptions& base, size_t round) {
  if (plans.size() < 2 || round >= options.shorterMinCopies.size()) return std::nullopt;
  const uint32_t shortest =
      std::min_element(plans.begin(), plans.end(), [](const PlanOptions& a, const PlanOptions& b) {
        return a.minCopy < b.minCopy;
      })->minCopy;
  const uint32_t shorter = options.shorterMinCopies[round];
  if (base.minCopy > shortest || shorter >= base.minCopy) return std::nullopt;
  PlanOptions plan = base;
  plan.minCopy = shorter;
  return plan;
}

// Whole gaps lose where copies are short and far between (a gzip file with
// a few stretches in common with its old version), so a plan with whole
// gaps is tried once with tails as long as they go.
std::optional<PlanOptions> longestTails(const EncoderOptions& options, const std::vector<PlanOptions>&,
                                        const PlanOptions& base, size_t) {
  if (!options.tryLongestTails || options.tailSplit || base.tailSplit != TailSplit::WholeOrNothing) return std::nullopt;
  PlanOptions plan = base;
  plan.tailSplit = TailSplit::Longest;
  return plan;
}

// A best plan that left its weak alignments as literal bytes is tried with
// them kept: on libraries with moved addresses they pay.
std::optional<PlanOptions> weakAlignmentsKept(const EncoderOptions& options, const std::vector<PlanOptions>&,
                                              const PlanOptions& base, size_t) {
  if (!options.tryWeakAlignmentsKept || !base.weakAlignmentsLiteral) return std::nullopt;
  PlanOptions plan = base;
  plan.weakAlignmentsLiteral = false;
  return plan;
}

// The steps in the order they are taken, each from the best that the ones
// before it left.
constexpr std::array<FurtherStep, 3> kFurtherSteps{shorterMinCopy, longestTails, weakAlignmentsKept};
constexpr size_t kLongestTailsStep = 1;
constexpr size_t kWeakAlignmentsKeptStep = 2;

// A further plan, planned and estimated; its delta is kept only where it
// estimates smaller than `bound`, since it is dropped otherwise.
struct FurtherTrial {
  std::optional<PlanOptions> plan;
  size_t bytes = 0;
  std::optional<builder::EncodedDelta> delta;
};

// `plan` planned and estimated, or nothing tried where it is unset; the
// estimates' cache answers a plan whose streams came out as another's.
FurtherTrial tryFurther(std::span<const uint8_t> source, std::span<const uint8_t> target,
                        const std::vector<Alignment>& alignments, const std::optional<PlanOptions>& plan,
                        Estimates& estimates, size_t bound) {
  FurtherTrial trial;
  trial.plan = plan;
  if (!plan) return trial;
  builder::EncodedDelta delta = planAndWrite(source, target, alignments, *plan);
  trial.bytes = estimates.of(delta);
  if (trial.bytes < bound) trial.delta = std::move(delta);
  return trial;
}

// The further steps one after another from step `first`'s round
// `firstRound` on and before step `last`, each taking the best so far as
// its base; a step goes on to its next round while it wins.
void tryFurtherInTurn(std::span<const uint8_t> source, std::span<const uint8_t> target,
                      const std::vector<Alignment>& alignments, const EncoderOptions& options,
                      const std::vector<PlanOptions>& plans, Estimates& estimates, BestDelta& best, size_t first,
                      size_t firstRound, size_t last = kFurtherSteps.size()) {
  for (size_t step = first; step < last; ++step) {
    for (size_t round = step == first ? firstRound : 0;; ++round) {
      FurtherTrial trial = tryFurther(source, target, alignments, kFurtherSteps[step](options, plans, best.plan, round),
                                      estimates, best.bytes);
      if (!trial.delta) break;
      best = {std::move(*trial.delta), *trial.plan, trial.bytes};
    }
  }
}

// Plans that the choices leave out, along the best alignments, each kept
// when it estimates smaller than the best so far. Each step is meant to
// start from the best that the steps before it left. A shorter minCopy,
// where it applies, wins often enough (and then goes on to a still shorter
// one) that it is tried first, on its own; the longest tails and the weak
// alignments kept seldom win, so with several threads both are tried side
// by side from the same best, and taken in their order: where the longest
// tails win, the weak alignments go again from them. The delta is thus the
// same as if every step had waited for the one before it, and most files
// wait for one further estimate fewer. The trials run `threads` at once,
// as many as the choices did, and only those that beat the best keep their
// delta.
void tryFurtherPlans(std::span<const uint8_t> source, std::span<const uint8_t> target,
                     const std::vector<Alignment>& alignments, const EncoderOptions& options,
                     const std::vector<PlanOptions>& plans, unsigned threads, Estimates& estimates, BestDelta& best) {
  if (threads <= 1) {
    tryFurtherInTurn(source, target, alignments, options, plans, estimates, best, 0, 0);
    return;
  }
  tryFurtherInTurn(source, target, alignments, options, plans, estimates, best, 0, 0, kLongestTailsStep);
  std::array<FurtherTrial, kFurtherSteps.size() - kLongestTailsStep> trials;
  const size_t bound = best.bytes;
  forEachParallel(trials.size(), threads, [&](size_t k) {
    const size_t step = kLongestTailsStep + k;
    trials[k] =
        tryFurther(source, target, alignments, kFurtherSteps[step](options, plans, best.plan, 0), estimates, bound);
  });
  for (size_t k = 0; k < trials.size(); ++k) {
    if (!trials[k].delta) continue;
    best = {std::move(*trials[k].delta), *trials[k].plan, trials[k].bytes};
    tryFurtherInTurn(source, target, alignments, options, plans, estimates, best, kLongestTailsStep + k, 1);
    return;
  }
}

// The smallest estimate among choices made on several threads, the first
// choice (in the order of the margins and then the plans) among equals, as
// if they had been made one after another; only the best delta so far is
// kept.
class BestChoice {
 public:
  void offer(size_t choice, size_t bytes, builder::EncodedDelta candidate) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (have_ && (bytes > this->bytes || (bytes == this->bytes && choice > this->choice))) return;
    have_ = true;
    this->choice = choice;
    this->bytes = bytes;
    delta = std::move(candidate);
  }

  size_t choice = 0;
  size_t bytes = 0;
  builder::EncodedDelta delta;

 private:
  std::mutex mutex_;
  bool have_ = false;
};

// The matcher of a source: for large files the block matches first, so that
// only what they leave over is sorted.
SourceMatcher matcherFor(std::span<const uint8_t> source, std::span<const uint8_t> target,
                         const EncoderOptions& options) {
  if (source.size() < options.blockMatchFrom || target.size() < options.blockMatchFrom) {
    const StageTimer timer(Stage::SuffixSort);
    return SourceMatcher(source);
  }
  BlockMatchOptions blocks = options.blocks;
  blocks.threads = options.threads;
  std::vector<Alignment> blockMatches;
  {
    const StageTimer timer(Stage::BlockIndex);
    blockMatches = findBlockMatches(source, target, blocks);
  }
  const StageTimer timer(Stage::SuffixSort);
  return SourceMatcher(source, std::move(blockMatches));
}

// Appends each margin's alignments to `sets` unless an earlier margin gave
// the same (a margin that changes nothing would only plan the same delta
// again).
void appendDistinct(std::vector<std::vector<std::vector<Alignment>>>& scans,
                    std::vector<std::vector<Alignment>>& sets) {
  for (std::vector<std::vector<Alignment>>& partsOfMargin : scans) {
    std::vector<Alignment> alignments = joinParts(partsOfMargin);
    const auto same = [&](const std::vector<Alignment>& other) {
      return std::equal(alignments.begin(), alignments.end(), other.begin(), other.end(),
                        [](const Alignment& a, const Alignment& b) {
                          return a.targetStart == b.targetStart && a.sourceStart == b.sourceStart &&
                                 a.length == b.length;
                        });
    };
    if (std::none_of(sets.begin(), sets.end(), same)) sets.push_back(std::move(alignments));
  }
}

// Every switch margin's alignments, each set once. All scans come first, so
// the index (four bytes per indexed byte) is gone before any plan holds its
// streams. The scans only read the matcher, so every margin and every part
// of the target is scanned side by side; the parts are fixed by the target's
// size alone, so the alignments do not depend on the thread count. With
// `further`, the first margin is scanned first, and the others only when
// `further` asks for them, with the same matcher. A target of one part
// takes its second margin along, which runs beside the first on a core that
// would wait, and keeps the part's memo for the rest; a lone first margin
// keeps none, so that the parts of a large target are not all held at once.
// Margins that share a memo on several threads hold only a window of it:
// those that run at once keep close to one another (whoever asks first
// stores, and the others then find the answer and catch up), and those
// that start later ask mostly where the earlier ones did not.
std::vector<std::vector<Alignment>> scanAll(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                            const EncoderOptions& options, const std::vector<MatchOptions>& margins,
                                            const FurtherMargins& further) {
  std::vector<std::vector<Alignment>> alignmentSets;
  if (source.empty() || target.empty()) {
    alignmentSets.emplace_back();
    return alignmentSets;
  }
  const SourceMatcher matcher = matcherFor(source, target, options);
  const size_t partSize = std::max<size_t>(options.scanPartSize, 1);
  const size_t parts = target.size() / partSize + (target.size() % partSize != 0 ? 1 : 0);
  // The margins of one part are taken one after another, so that they run
  // at the same time and share the part's memo of matches, which goes with
  // the part's last scan.
  const size_t firstGo =
      further ? std::min<size_t>(margins.size(), parts == 1 && options.threads > 1 ? 2 : 1) : margins.size();
  // The margins from memoFrom on share the memos, those that pick among
  // equal matches: the memo keeps the picked answers.
  const size_t memoFrom = margins.size() == 1 ? SIZE_MAX : firstGo == 1 ? 1 : 0;
  const auto sharesMemo = [&](size_t margin) { return margin >= memoFrom && margins[margin].pickAmongEqual; };
  size_t sharing = 0;
  for (size_t margin = 0; margin < margins.size(); ++margin) sharing += sharesMemo(margin);
  // Margins that share a memo need only a window of it where they all run
  // at once; with fewer threads the later ones would come to a window the
  // first have moved past, and the memo holds the whole part.
  const size_t memoCapacity = sharing > options.threads ? SIZE_MAX : kMemoWindow;
  std::vector<std::shared_ptr<MatchMemo>> memos(parts);
  std::mutex memoLock;
  const auto memoOf = [&](size_t part, size_t begin, size_t end) {
    const std::lock_guard<std::mutex> lock(memoLock);
    if (!memos[part]) memos[part] = std::make_shared<MatchMemo>(begin, end - begin, memoCapacity);
    return memos[part];
  };
  std::vector<size_t> scansLeft(parts, sharing);
  // Margins [first, last) of every part, and where they share the memos,
  // helpers on the threads that the scans leave idle: each runs ahead from
  // a stretch of a part (warmMemo) and fills the part's memo for them.
  const auto scanMargins = [&](size_t first, size_t last) {
    const size_t count = last - first;
    std::vector<std::vector<std::vector<Alignment>>> scans(count, std::vector<std::vector<Alignment>>(parts));
    // A helper's answers lie ahead of the scans; they survive only where
    // the memo holds the whole part, not a window behind the scans.
    const bool memoHoldsParts = std::min(partSize, target.size()) <= memoCapacity;
    const size_t helpersPerPart = memoHoldsParts && sharesMemo(first) && options.threads > count * parts
                                      ? (options.threads - count * parts) / parts
                                      : 0;
    forEachParallel(count * parts + parts * helpersPerPart, options.threads, [&](size_t k) {
      if (k >= count * parts) {
        const size_t part = (k - count * parts) / helpersPerPart, helper = (k - count * parts) % helpersPerPart;
        const size_t begin = part * partSize, end = std::min(target.size(), begin + partSize);
        std::shared_ptr<MatchMemo> memo;
        {
          // A helper that starts after the part's last scan has nothing to
          // help.
          const std::lock_guard<std::mutex> lock(memoLock);
          if (scansLeft[part] == 0) return;
          if (!memos[part]) memos[part] = std::make_shared<MatchMemo>(begin, end - begin, memoCapacity);
          memo = memos[part];
        }
        const MatchOptions& match = margins[first];
        const size_t stretch = (end - begin) / (helpersPerPart + 1);
        const StageTimer timer(Stage::Scan);
        warmMemo(matcher, source, target, match, begin, end, begin + stretch * (helper + 1),
                 begin + stretch * (helper + 2), *memo);
        return;
      }
      const size_t part = k / count, margin = k % count;
      const MatchOptions& match = margins[first + margin];
      const size_t begin = part * partSize, end = std::min(target.size(), begin + partSize);
      const bool shared = sharesMemo(first + margin);
      std::shared_ptr<MatchMemo> memo = shared ? memoOf(part, begin, end) : nullptr;
      const StageTimer timer(Stage::Scan);
      scans[margin][part] = findAlignments(matcher, source, target, match, begin, end, memo.get());
      const std::lock_guard<std::mutex> lock(memoLock);
      if (shared && --scansLeft[part] == 0) memos[part].reset();
    });
    appendDistinct(scans, alignmentSets);
  };
  scanMargins(0, firstGo);
  if (firstGo == margins.size()) return alignmentSets;
  if (further(alignmentSets.front())) {
    scanMargins(firstGo, margins.size());
  } else {
    alignmentSets.resize(1);
  }
  return alignmentSets;
}

// The options as an encoding of `target` runs with them: the thread count
// fixed.
EncoderOptions effectiveOptions(const EncoderOptions& given, size_t targetSize) {
  EncoderOptions options = given;
  if (options.threads == 0) options.threads = usableCores();
  // Small files take less time than starting threads for them; a tree's
  // many small files are built side by side instead.
  if (targetSize < kThreadsFrom) options.threads = 1;
  return options;
}

}  // namespace

// The source is sorted once and each switch margin scans it again; the
// margins without the pick among equal matches go first.
std::vector<std::vector<Alignment>> alignmentChoices(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                                     const EncoderOptions& givenOptions,
                                                     const FurtherMargins& further) {
  const EncoderOptions options = effectiveOptions(givenOptions, target.size());
  if (options.alignments != nullptr) return {*options.alignments};
  std::vector<MatchOptions> margins;
  const auto add = [&](uint32_t margin, bool pick) {
    MatchOptions match = options.match;
    match.switchMargin = margin;
    match.pickAmongEqual = pick;
    margins.push_back(match);
  };
  if (options.switchMarginChoices.empty()) {
    margins.push_back(options.match);
  } else if (target.size() > kOneMarginAbove) {
    add(options.largeTargetMargin, options.match.pickAmongEqual);
  } else {
    const bool firstMatch = target.size() >= options.firstMatchFrom;
    if (firstMatch) {
      const size_t count = target.size() >= options.allFirstMatchFrom ? options.firstMatchMarginChoices.size() : 1;
      for (size_t k = 0; k < std::min(count, options.firstMatchMarginChoices.size()); ++k) {
        add(options.firstMatchMarginChoices[k], false);
      }
    }
    for (uint32_t margin : firstMatch ? options.largeMarginChoices : options.switchMarginChoices) {
      const bool outer =
          std::find(options.outerMargins.begin(), options.outerMargins.end(), margin) != options.outerMargins.end();
      if (!outer || target.size() < options.outerMarginsBelow) add(margin, options.match.pickAmongEqual);
    }
  }
  return scanAll(source, target, options, margins, further);
}

// Only the cheap planning runs per plan choice.
builder::EncodedDelta encodeAlong(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                  const std::vector<std::vector<Alignment>>& alignmentSets,
                                  const EncoderOptions& givenOptions) {
  const EncoderOptions options = effectiveOptions(givenOptions, target.size());
  const bool large = target.size() > kOneChoiceAbove;
  std::vector<PlanOptions> plans = planChoices(options, target.size(), large);
  if (alignmentSets.size() == 1 && plans.size() == 1) {
    return planAndWrite(source, target, alignmentSets.front(), plans.front());
  }
  const size_t choices = alignmentSets.size() * plans.size();
  // Every choice is planned and estimated side by side, as many at once as
  // take about kPlansInFlightBytes together, and never fewer than two (a
  // large target exactly two).
  const size_t byMemory = kPlansInFlightBytes / std::max<size_t>(kPlanBytesPerTargetByte * target.size(), 1);
  const unsigned threads =
      large ? std::min(options.threads, 2u)
            : static_cast<unsigned>(std::clamp<size_t>(byMemory, std::min(options.threads, 2u), options.threads));
  BestChoice chosen;
  Estimates estimates(options.threads, options.estimates);
  forEachParallel(choices, threads, [&](size_t k) {
    const PlanOptions& plan = plans[k % plans.size()];
    builder::EncodedDelta delta = planAndWrite(source, target, alignmentSets[k / plans.size()], plan);
    const size_t bytes = estimates.of(delta);
    chosen.offer(k, bytes, std::move(delta));
  });
  BestDelta found{std::move(chosen.delta), plans[chosen.choice % plans.size()], chosen.bytes};
  const std::vector<Alignment>& bestAlignments = alignmentSets[chosen.choice / plans.size()];
  if (large) {
    // Large targets try their weak alignments kept too, since that holds
    // only one further delta beside the best, fewer than their choices
    // held at once.
    tryFurtherInTurn(source, target, bestAlignments, options, plans, estimates, found, kWeakAlignmentsKeptStep, 0);
  } else {
    tryFurtherPlans(source, target, bestAlignments, options, plans, threads, estimates, found);
  }
  return std::move(found.delta);
}

builder::EncodedDelta encodeDelta(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                  const EncoderOptions& options) {
  return encodeAlong(source, target, alignmentChoices(source, target, options), options);
}

}  // namespace ql::qlbuild
