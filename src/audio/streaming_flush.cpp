/*
 * Feeds a running recording to the chunk sender as resampled PCM16. A detached worker alternates
 * between sleeping and flushing; each flush copies the unread part of the shared buffer, resamples
 * it with no lock held, and sends whole chunks from a pending buffer that carries the remainder to
 * the next round. A generation number ties the worker and its proxy to one recording.
 */
#include "audio/streaming_flush.h"

#include <chrono>
#include <thread>

#include "audio/samples.h"
#include "audio/thread_spawn.h"
#include "common/log.h"

namespace marlune::audio {

void StreamingFlushProxy::flush() {
  std::vector<float> fresh;
  {
    std::lock_guard buffer_lock(shared_->buffer_mutex);
    std::lock_guard pos_lock(shared_->stream_read_pos_mutex);
    auto& pos = shared_->stream_read_pos;
    if (!same_recording() || pos >= shared_->buffer.size()) return;
    fresh.assign(shared_->buffer.begin() + static_cast<std::ptrdiff_t>(pos), shared_->buffer.end());
    pos = shared_->buffer.size();
  }
  // `buffer` holds the first channel only, so there is nothing to reduce here.
  std::vector<float> resampled = resample_linear(fresh, sample_rate_);

  std::lock_guard sender_lock(shared_->stream_sender_mutex);
  // Checked again because the recording may have changed during the unlocked resampling; the
  // samples already counted in `pos` are then dropped.
  if (!shared_->stream_sender || !same_recording()) return;
  std::lock_guard stream_lock(shared_->stream_buffer_mutex);
  auto& pending = shared_->stream_buffer;
  pending.insert(pending.end(), resampled.begin(), resampled.end());
  std::size_t taken = 0;
  // With 1500 samples pending, two chunks of 640 go out and 220 stay for the next flush.
  while (pending.size() - taken >= kChunkSamples) {
    std::vector<std::uint8_t> chunk;
    append_pcm16_le(std::span<const float>(pending).subspan(taken, kChunkSamples), chunk);
    taken += kChunkSamples;
    // The receiver is gone: this chunk is lost, the recording goes on.
    if (!shared_->stream_sender->send(std::move(chunk))) break;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

void start_flush_worker(std::uint32_t sample_rate, std::shared_ptr<CaptureShared> shared) {
  // Read before the thread starts, so the worker belongs to the recording running at this call,
  // however late it is scheduled.
  const std::uint64_t generation = shared->capture_generation.load();
  StreamingFlushProxy recording(sample_rate, shared);
  spawn_detached([proxy = std::move(recording), shared = std::move(shared), generation]() mutable {
    auto same_recording = [&] { return shared->is_capturing.load() && shared->capture_generation.load() == generation; };
    while (same_recording()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      proxy.flush();
    }
    // Picks up samples that arrived after the last round; flush() itself returns early if the
    // generation has moved on.
    proxy.flush();
    log::capture_log().info("[Streaming] Flush thread ended");
  });
}

}  // namespace marlune::audio
