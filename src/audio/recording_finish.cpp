/*
 * Turns the collected mono samples into a finished 16 kHz WAV held in memory. Both
 * `finish_recording` overloads first refuse empty or too short input, then bring the samples to
 * the target rate, and share `finish_16k` for gain, trimming, a second length check and encoding.
 * Resampling pulls its input through a `BlockReader`, which lets one overload read from a span and
 * the other consume a deque as it goes. Failures travel back as `AudioError` values, and the first
 * one ends the pipeline.
 */
#include "audio/recording_finish.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>

#include <sndfile.h>
#include <soxr.h>

#include "audio/samples.h"
#include "common/log.h"

namespace marlune::audio {
namespace {

using log::capture_log;

constexpr std::size_t kResampleBlock = 1024;
// At 16 kHz, 160 samples are 10 ms, and the margin of 800 samples is 50 ms.
constexpr std::size_t kTrimWindow = 160;
constexpr float kTrimThreshold = 0.005F;
constexpr std::size_t kTrimMargin = 800;
constexpr std::size_t kMinSamples = 8000;
constexpr float kPeakTarget = 0.891F;

struct SoxrDelete {
  void operator()(soxr_t s) const { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDelete>;

// Compares the RMS of the window with the threshold, strictly: a window at exactly 0.005 counts as
// silent. A short last window is averaged over its own length, and the empty check avoids dividing
// by zero.
bool window_voiced(std::span<const float> w) {
  if (w.empty()) return false;
  float sum = 0.0F;
  for (float x : w) sum += x * x;
  return std::sqrt(sum / static_cast<float>(w.size())) > kTrimThreshold;
}

// libsndfile writing into a byte vector. Its callbacks never throw: a write that cannot grow the
// vector reports nothing written, and libsndfile turns that into its own error.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  sf_count_t pos = 0;
  bool out_of_memory = false;

  static MemoryFile& of(void* ud) noexcept { return *static_cast<MemoryFile*>(ud); }
  static sf_count_t length(void* ud) noexcept { return static_cast<sf_count_t>(of(ud).bytes.size()); }
  static sf_count_t seek(sf_count_t offset, int whence, void* ud) noexcept {
    auto& f = of(ud);
    sf_count_t base = whence == SEEK_CUR ? f.pos : whence == SEEK_END ? length(ud) : 0;
    sf_count_t to = base + offset;
    if (to < 0) return -1;
    // The position may lie beyond the end: `read` then delivers nothing, and `write` fills the gap
    // with zeros through `resize`.
    f.pos = to;
    return f.pos;
  }
  static sf_count_t read(void* ptr, sf_count_t count, void* ud) noexcept {
    auto& f = of(ud);
    sf_count_t avail = std::max<sf_count_t>(0, length(ud) - f.pos);
    sf_count_t n = std::min(count, avail);
    if (n > 0) std::memcpy(ptr, f.bytes.data() + f.pos, static_cast<std::size_t>(n));
    f.pos += n;
    return n;
  }
  static sf_count_t write(const void* ptr, sf_count_t count, void* ud) noexcept {
    auto& f = of(ud);
    if (count <= 0) return 0;
    auto end = static_cast<std::size_t>(f.pos + count);
    try {
      // Grows only when the write passes the end, because libsndfile also seeks back to rewrite
      // the header, and that must overwrite bytes in place.
      if (end > f.bytes.size()) f.bytes.resize(end);
    } catch (const std::exception&) {
      f.out_of_memory = true;
      return 0;
    }
    std::memcpy(f.bytes.data() + f.pos, ptr, static_cast<std::size_t>(count));
    f.pos += count;
    return count;
  }
  static sf_count_t tell(void* ud) noexcept { return of(ud).pos; }
};

}  // namespace

namespace {

// Fills the block with the next samples of the recording; answers how many it wrote.
using BlockReader = std::function<std::size_t(std::span<float> block)>;

// Rates are whole numbers, so a difference below 1.0 accepts 16000 alone.
bool keeps_rate(std::uint32_t sample_rate) {
  return std::fabs(static_cast<float>(sample_rate) - static_cast<float>(kTargetRate)) < 1.0F;
}

// Sinc resampling of `n` samples read in blocks of 1024, the last one filled up with zeros.
Result<std::vector<float>, AudioError> resample_blocks(std::size_t n, std::uint32_t sample_rate,
                                                       const BlockReader& read) {
  const double ratio = static_cast<double>(kTargetRate) / static_cast<double>(sample_rate);
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  // Pass band up to 0.95 of the lower Nyquist frequency.
  quality.passband_end = 0.95;
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  SoxrPtr soxr(soxr_create(static_cast<double>(sample_rate), static_cast<double>(kTargetRate), 1, &err, &io,
                           &quality, &runtime));
  if (err || !soxr) return unexpected(AudioError::encode_wav(fmt::format("Failed to create resampler: {}", err ? err : "unknown")));

  const double product = static_cast<double>(n) * ratio;
  // Converting a double that is too large for `size_t` is undefined, so the count is capped first.
  // As an example, 40000 samples at 32000 Hz give 20000.
  const auto expected = product >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                            ? std::numeric_limits<std::size_t>::max()
                            : static_cast<std::size_t>(product);
  std::vector<float> out;
  out.reserve(expected + kResampleBlock);
  // Output space for one block plus some slack: at 48000 Hz, 1024 samples become 341.3, rounded up
  // to 342, plus 64 makes 406.
  const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(kResampleBlock) * ratio)) + 64;
  std::vector<float> block(kResampleBlock);

  // Feeds one block to soxr and appends whatever comes out; a null `in` signals the end of the
  // input. `out` is enlarged by `room` before each call and cut back to what was really written,
  // so no filler samples stay behind, even on an error.
  auto pull = [&](const float* in, std::size_t in_len) -> Result<void, AudioError> {
    std::size_t consumed = 0;
    do {
      std::size_t base = out.size();
      out.resize(base + room);
      std::size_t idone = 0;
      std::size_t odone = 0;
      err = soxr_process(soxr.get(), in ? in + consumed : nullptr, in ? in_len - consumed : 0, &idone,
                         out.data() + base, room, &odone);
      out.resize(base + odone);
      if (err) return unexpected(AudioError::encode_wav(fmt::format("Resample error: {}", err)));
      consumed += idone;
      // While draining, only a call that yields nothing shows that the filter is empty.
      if (!in && odone == 0) break;
      // A completely filled output buffer may mean that more is waiting, so the loop goes on even
      // when the block has been consumed.
      if (in && consumed >= in_len && odone < room) break;
    } while (true);
    return {};
  };

  for (std::size_t at = 0; at < n; at += kResampleBlock) {
    std::size_t take = read(block);
    // The block is reused, so without this a short last read would be followed by samples of the
    // previous block.
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(take), block.end(), 0.0F);
    if (auto r = pull(block.data(), kResampleBlock); !r) return unexpected(r.error());
  }
  // The filter's tail: soxr holds back its delay until told the input has ended.
  if (auto r = pull(nullptr, 0); !r) return unexpected(r.error());
  // Removes what the zero padding produced: 40000 samples at 32000 Hz are fed as 40 blocks, or
  // 40960 samples, and the surplus beyond 20000 is cut.
  if (out.size() > expected) out.resize(expected);
  capture_log().info("Resampled: {}→{} samples ({}Hz→{}Hz, sinc)", n, out.size(), sample_rate, kTargetRate);
  return out;
}

// Logs what was collected; an error when it cannot become a recording.
std::optional<AudioError> check_collected(std::size_t frames, std::uint32_t sample_rate, std::uint16_t device_channels) {
  // A rate of 0 gives a duration of 0 and is therefore refused below as too short, before any rate
  // is used as a divisor.
  const float duration = sample_rate == 0 ? 0.0F : static_cast<float>(frames) / static_cast<float>(sample_rate);
  capture_log().info("Collected {} samples ({} frames, {:.2f}s at {}Hz/{}ch)", frames * device_channels, frames,
                     duration, sample_rate, device_channels);
  if (frames == 0) return AudioError::encode_wav("No audio data recorded");
  if (duration < kMinRecordingSeconds) return AudioError::too_short(kMinRecordingSeconds);
  return std::nullopt;
}

// Normalisation, trimming, the length check and the WAV of 16 kHz samples.
Result<std::vector<std::uint8_t>, AudioError> finish_16k(std::vector<float> samples, std::size_t frames,
                                                         std::uint32_t sample_rate) {
  // Must come before trimming, because the silence threshold is absolute. In a recording that
  // peaks at 0.01 the gain is 89.1, which lifts a passage with an RMS of 0.001 to 0.0891, well
  // above 0.005.
  normalize_peak(samples);
  const std::size_t before = samples.size();
  TrimRange kept = trim_silence(samples);
  if (kept.first > 0 || kept.last < samples.size()) {
    // The tail goes first: erasing the head would shift the samples and make `kept.last` point to
    // the wrong place.
    samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(kept.last), samples.end());
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(kept.first));
  }
  capture_log().info("Audio pipeline: {}→{} frames (mono), resample {}→{}Hz, trim {}→{} frames", frames, frames,
                     sample_rate, kTargetRate, before, samples.size());
  // Checked again because trimming may have shortened a recording that passed the first check;
  // 8000 samples are 0.5 s at 16 kHz.
  if (samples.size() < kMinSamples) return unexpected(AudioError::too_short(kMinRecordingSeconds));

  auto wav = encode_wav(samples);
  if (!wav) return unexpected(wav.error());
  capture_log().info("WAV encoded: {} bytes ({:.2f}s)", wav->size(),
                     static_cast<float>(samples.size()) / static_cast<float>(kTargetRate));
  return wav;
}

}  // namespace

Result<std::vector<float>, AudioError> resample_to_16k(std::span<const float> mono, std::uint32_t sample_rate) {
  if (keeps_rate(sample_rate)) return std::vector<float>(mono.begin(), mono.end());
  std::size_t at = 0;
  return resample_blocks(mono.size(), sample_rate, [&](std::span<float> block) {
    std::size_t take = std::min(block.size(), mono.size() - at);
    std::copy_n(mono.begin() + static_cast<std::ptrdiff_t>(at), take, block.begin());
    at += take;
    return take;
  });
}

void normalize_peak(std::vector<float>& samples) {
  float peak = 0.0F;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  // Leaves near-silence as it is: dividing by a zero peak is impossible, and a peak of 0.000001
  // would be amplified 891000 times.
  if (peak < 0.000001F) {
    capture_log().warn("Audio is essentially silent (peak={:.8f})", peak);
    return;
  }
  // Works in both directions: a peak of 0.0891 is raised tenfold, a peak of 1.0 is lowered to
  // 0.891.
  float gain = kPeakTarget / peak;
  capture_log().info("Normalize: peak={:.4f}, gain={:.2f}x ({:+.1f}dB)", peak, gain, 20.0F * std::log10(gain));
  for (float& x : samples) x = std::clamp(x * gain, -1.0F, 1.0F);
}

// Searches for the first voiced window from the front and the last one from the back, then widens
// the range by the margin within the bounds. With 32000 samples voiced from 4000 to 16000, the
// kept range is 3200 to 16800.
TrimRange trim_silence(std::span<const float> s) {
  const std::size_t n = s.size();
  std::size_t start = n;
  for (std::size_t at = 0; at < n; at += kTrimWindow) {
    if (window_voiced(s.subspan(at, std::min(kTrimWindow, n - at)))) {
      start = at;
      break;
    }
  }
  std::size_t end = n;
  // These windows are counted back from the end, so they need not line up with the forward ones
  // when `n` is not a multiple of 160.
  while (true) {
    std::size_t first = end > kTrimWindow ? end - kTrimWindow : 0;
    if (window_voiced(s.subspan(first, end - first))) break;
    end = first;
    if (first == 0) break;
  }
  std::size_t first = start > kTrimMargin ? start - kTrimMargin : 0;
  std::size_t last = std::min(end + kTrimMargin, n);
  // With no voiced window, `start` is `n` and `end` is 0. For 16000 samples the bounds become
  // 15200 and 800, which cross, so the whole recording is kept.
  if (last > first) return {first, last};
  return {0, n};
}

Result<std::vector<std::uint8_t>, AudioError> encode_wav(std::span<const float> samples) {
  MemoryFile file;
  try {
    // Room for a 44-byte header and two bytes per sample, so that the callbacks seldom need to
    // grow the vector.
    file.bytes.reserve(44 + samples.size() * 2);
  } catch (const std::exception&) {
    return unexpected(AudioError::encode_wav("out of memory"));
  }
  SF_VIRTUAL_IO io{&MemoryFile::length, &MemoryFile::seek, &MemoryFile::read, &MemoryFile::write, &MemoryFile::tell};
  SF_INFO info{};
  info.samplerate = static_cast<int>(kTargetRate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open_virtual(&io, SFM_WRITE, &info, &file);
  if (!sf) return unexpected(AudioError::encode_wav(sf_strerror(nullptr)));
  std::vector<short> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), [](float x) { return to_pcm16(x); });
  sf_count_t written = sf_write_short(sf, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  std::string error = written == static_cast<sf_count_t>(pcm.size()) ? std::string() : sf_strerror(sf);
  // Closing can still write through the callbacks, so `file.bytes` may be taken only afterwards.
  // An earlier write error is kept in preference to this one.
  if (sf_close(sf) != 0 && error.empty()) error = "closing the WAV writer failed";
  if (file.out_of_memory) {
    capture_log().error("WAV encoding ran out of memory");
    if (error.empty()) error = "out of memory";
  }
  if (!error.empty()) return unexpected(AudioError::encode_wav(error));
  return std::move(file.bytes);
}

Result<std::vector<std::uint8_t>, AudioError> finish_recording(std::span<const float> mono,
                                                               std::uint32_t sample_rate,
                                                               std::uint16_t device_channels) {
  if (auto refused = check_collected(mono.size(), sample_rate, device_channels)) return unexpected(*refused);
  auto resampled = resample_to_16k(mono, sample_rate);
  if (!resampled) return unexpected(resampled.error());
  return finish_16k(std::move(*resampled), mono.size(), sample_rate);
}

Result<std::vector<std::uint8_t>, AudioError> finish_recording(std::deque<float> mono, std::uint32_t sample_rate,
                                                               std::uint16_t device_channels) {
  // Taken now because `take_block` empties `mono`, while the later steps and logs still need the
  // original count.
  const std::size_t frames = mono.size();
  if (auto refused = check_collected(frames, sample_rate, device_channels)) return unexpected(*refused);
  // Each block leaves the recording as soon as it has been read.
  auto take_block = [&mono](std::span<float> block) {
    const std::size_t take = std::min(block.size(), mono.size());
    std::copy_n(mono.begin(), take, block.begin());
    mono.erase(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
  };
  if (keeps_rate(sample_rate)) {
    std::vector<float> samples(frames);
    // The subspan caps each read: 2500 frames arrive as 1024, 1024 and 452.
    for (std::size_t at = 0; at < frames;) at += take_block(std::span<float>(samples).subspan(at, std::min(kResampleBlock, frames - at)));
    return finish_16k(std::move(samples), frames, sample_rate);
  }
  auto resampled = resample_blocks(frames, sample_rate, take_block);
  if (!resampled) return unexpected(resampled.error());
  // The deque has no samples left by now; replacing it also lets go of its remaining storage
  // before encoding allocates more.
  mono = std::deque<float>();
  return finish_16k(std::move(*resampled), frames, sample_rate);
}

}  // namespace marlune::audio
