#pragma once

// State shared by the audio thread, the input callback and the flush worker, and the flush
// that turns a streaming recording into 40 ms PCM16 chunks.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/channel.h"
#include "platform/microphone.h"

namespace marlune::audio {

using ChunkSender = Sender<std::vector<std::uint8_t>>;

inline constexpr std::size_t kChunkSamples = 640;  // 40 ms at 16 kHz
inline constexpr std::size_t kChunkBytes = kChunkSamples * 2;
inline constexpr std::size_t kRecentSamples = 2048;

struct CaptureShared {
  // The recording: the first channel at the device rate. Cleared at each start; the stop takes
  // it away and leaves only its tail. In blocks, so a long recording never holds spare capacity
  // or copies itself while it grows.
  std::mutex buffer_mutex;
  std::deque<float> buffer;
  // The device frame that buffer[0] holds, once the recording has a sample.
  std::optional<std::uint64_t> buffer_first_frame;
  // The first device frame that belongs to the running recording: the one captured at the
  // start. Frames before it (still on their way when the start came) stay out.
  std::atomic<std::uint64_t> record_from_frame{0};
  // Device frames the input callback has received so far.
  std::atomic<std::uint64_t> delivered_frames{0};
  std::atomic<bool> is_capturing{false};
  std::atomic<bool> stream_dead{false};
  // The sound server's newest list offers the device this capture would open; set only by a
  // list that came after the stream died.
  std::atomic<bool> device_offered{false};
  // The owner was told that the device is back (once per capture).
  std::atomic<bool> return_announced{false};
  // Bumped at every start and stop, so a flush worker of an earlier recording ends.
  std::atomic<std::uint64_t> capture_generation{0};

  std::mutex stream_sender_mutex;
  std::optional<ChunkSender> stream_sender;
  std::mutex stream_buffer_mutex;
  std::vector<float> stream_buffer;  // 16 kHz samples short of a whole chunk
  std::mutex stream_read_pos_mutex;
  std::size_t stream_read_pos = 0;  // samples of `buffer` already flushed

  // The last at most 2048 raw interleaved samples, recording or not.
  std::mutex recent_buffer_mutex;
  std::vector<float> recent_buffer;

  // The running stream (set once it is built) and whether it was last asked for small
  // fragments; the input callback returns it to standby when nothing needs them any more.
  std::atomic<platform::InputStream*> stream{nullptr};
  std::atomic<bool> live{false};
};

class StreamingFlushProxy {
 public:
  // Belongs to the recording running when it is built.
  StreamingFlushProxy(std::uint32_t sample_rate, std::shared_ptr<CaptureShared> shared)
      : sample_rate_(sample_rate), shared_(std::move(shared)), generation_(shared_->capture_generation.load()) {}

  // Moves what was recorded since the last call towards the chunk channel. Does nothing once
  // its recording has ended: the next recording's samples belong to that recording's worker.
  void flush();

 private:
  bool same_recording() const { return shared_->capture_generation.load() == generation_; }

  std::uint32_t sample_rate_;
  std::shared_ptr<CaptureShared> shared_;
  std::uint64_t generation_;
};

// Starts the detached worker of one streaming recording: every 40 ms a flush, while that
// recording runs, then one last flush.
void start_flush_worker(std::uint32_t sample_rate, std::shared_ptr<CaptureShared> shared);

}  // namespace marlune::audio
