#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/client_log.h"
#include "api/marlune.h"
#include "api/stt_internal.h"
#include "common/live_threads.h"
#include "api/stt_protocol.h"

namespace marlune::api::marlune {
namespace {

constexpr std::string_view kStreamPrefix = "[MarLune Stream]";
constexpr std::size_t kQueueFrames = 16;

// Between the bridge thread (producer) and the streaming loop (consumer), 16 frames at most.
class FrameQueue {
 public:
  enum class Take { Frame, End, Empty };

  // Bridge thread: waits for room; false once the loop is gone.
  bool push(Frame frame) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return frames_.size() < kQueueFrames || consumer_gone_; });
    if (consumer_gone_) return false;
    frames_.push_back(std::move(frame));
    if (connection_) connection_->wake();
    return true;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    producer_done_ = true;
    if (connection_) connection_->wake();
  }

  // Loop thread.
  Take try_take(Frame& out) {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return producer_done_ ? Take::End : Take::Empty;
    out = std::move(frames_.front());
    frames_.pop_front();
    room_.notify_one();
    return Take::Frame;
  }
  void wake_through(ws::Connection* connection) {
    std::lock_guard lock(mutex_);
    connection_ = connection;
  }
  void close() {
    std::lock_guard lock(mutex_);
    consumer_gone_ = true;
    connection_ = nullptr;
    frames_.clear();
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Frame> frames_;
  bool producer_done_ = false;
  bool consumer_gone_ = false;
  ws::Connection* connection_ = nullptr;
};

// Moves frames from the capture's channel into the queue on its own thread, so the loop never
// blocks on the channel. Stopped and joined when the call ends, whatever ended it.
class FrameBridge {
 public:
  explicit FrameBridge(::marlune::Receiver<Frame> frames) : frames_(std::move(frames)) {
    thread_ = start_thread("Speech frame bridge", [this] {
      Frame frame;
      while (frames_.recv(frame) == RecvStatus::Item) {
        if (!queue_.push(std::move(frame))) break;
      }
      queue_.finish();
    });
  }
  ~FrameBridge() {
    queue_.close();
    frames_.close();
    if (thread_.joinable()) thread_.join();
  }
  FrameBridge(const FrameBridge&) = delete;
  FrameBridge& operator=(const FrameBridge&) = delete;

  FrameQueue& queue() { return queue_; }

 private:
  ::marlune::Receiver<Frame> frames_;
  FrameQueue queue_;
  std::thread thread_;
};

enum class Ended { Done, ServerEnded, Closed, ReadError, Deadline };

}  // namespace

namespace detail {

Result<SttResult, std::string> transcribe_stream_tuned(::marlune::Receiver<Frame> frames, std::string_view ws_url,
                                                       std::string_view user_id, SttContext context,
                                                       std::chrono::seconds timeout, PartialCallback on_partial,
                                                       StreamTuning tuning) {
  auto start = stt::Clock::now();
  // Declared before the bridge, so the bridge lets go of it before it closes.
  std::unique_ptr<ws::Connection> connection;
  // Frames captured while connecting wait in the queue and the channel.
  FrameBridge bridge(std::move(frames));

  auto opened = stt::open_session(ws_url, user_id, context, timeout, kStreamPrefix, start, connection);
  if (!opened) return unexpected(opened.error());
  const std::string& session_id = *opened;
  // From here a new frame wakes the loop; frames queued so far are taken before it first waits.
  bridge.queue().wake_through(connection.get());

  stt::Finals finals;
  std::string server_message, read_error;
  std::uint64_t seq = 0;
  bool stop_sent = false;
  Ended ended;
  auto result_wait = std::min(timeout, std::chrono::seconds(std::chrono::hours(24 * 365))) + tuning.result_grace;

  connection->start_read();
  for (;;) {
    if (!stop_sent) {
      Frame frame;
      auto taken = bridge.queue().try_take(frame);
      if (taken == FrameQueue::Take::Frame) {
        ++seq;
        if (auto error = connection->send_text(stt::chunk_message(frame, seq, session_id)))
          return unexpected(fmt::format("发送音频帧 {} 失败: {}", seq, *error));
        continue;
      }
      if (taken == FrameQueue::Take::End) {
        if (auto error = connection->send_text(stt::stop_message(session_id)))
          return unexpected(fmt::format("发送 stop 失败: {}", *error));
        client_log().info("{} 发送 stop (共 {} 帧, {}ms)", kStreamPrefix, seq, stt::elapsed_ms(start));
        stop_sent = true;
        // Counted from "stop", so a recording longer than the wait is never cut short.
        connection->arm_timer(result_wait);
        continue;
      }
    }
    if (auto r = connection->take_read()) {
      if (r->kind == ws::ReadResult::Kind::Closed) {
        ended = Ended::Closed;
        break;
      }
      if (r->kind == ws::ReadResult::Kind::Error) {
        ended = Ended::ReadError;
        read_error = r->error;
        break;
      }
      if (r->kind == ws::ReadResult::Kind::Text) {
        auto outcome = stt::handle_result_message(stt::parse_message(r->data), finals, server_message, on_partial,
                                                  kStreamPrefix, start);
        if (outcome == stt::Outcome::Done) {
          ended = Ended::Done;
          break;
        }
        if (outcome == stt::Outcome::ServerEnded) {
          ended = Ended::ServerEnded;
          break;
        }
      }
      connection->start_read();
      continue;
    }
    if (stop_sent && connection->timer_fired()) {
      ended = Ended::Deadline;
      break;
    }
    connection->run_one();
  }

  if (!finals.text.empty()) return stt::complete(std::move(finals), kStreamPrefix, start);
  switch (ended) {
    case Ended::Done: return unexpected(std::string("无语音输入"));
    case Ended::ServerEnded: return unexpected(fmt::format("STT 服务端关闭/错误: {}", server_message));
    case Ended::Closed: return unexpected(std::string("WS 连接关闭"));
    case Ended::ReadError: return unexpected(fmt::format("WS 读取错误: {}", read_error));
    case Ended::Deadline: break;
  }
  return unexpected(fmt::format("等待识别结果超时 ({}s)", result_wait.count()));
}

}  // namespace detail

Result<SttResult, std::string> transcribe_stream(::marlune::Receiver<Frame> frames, std::string_view ws_url,
                                                 std::string_view user_id, SttContext context,
                                                 std::chrono::seconds timeout, PartialCallback on_partial) {
  try {
    return detail::transcribe_stream_tuned(std::move(frames), ws_url, user_id, std::move(context), timeout,
                                           std::move(on_partial), {});
  } catch (const std::exception& e) {
    // Nothing thrown below (a thread that cannot start, memory) leaves the call as an exception.
    return unexpected(std::string(e.what()));
  }
}

}  // namespace marlune::api::marlune
