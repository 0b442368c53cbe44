#pragma once

// A multi-producer, single-consumer channel. It closes when the last Sender is dropped (or on
// close()); the receiver then drains what is left and sees Closed. An optional capacity makes
// send() wait for room.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace marlune {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;
};
}  // namespace detail

enum class RecvStatus { Item, Timeout, Closed };

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      std::swap(s_, copy.s_);
    }
    return *this;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Any thread. False when the receiver is gone or the channel was closed. With a capacity,
  // waits for room.
  bool send(T item) {
    std::unique_lock lock(s_->mutex);
    if (s_->capacity > 0) {
      s_->writable.wait(lock, [&] {
        return s_->items.size() < s_->capacity || !s_->receiver_alive || s_->closed;
      });
    }
    if (!s_->receiver_alive || s_->closed) return false;
    s_->items.push_back(std::move(item));
    s_->readable.notify_one();
    return true;
  }

 private:
  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) {
        s_->closed = true;
        s_->readable.notify_all();
      }
    }
    // After the unlock: the last owner frees the mutex with the state.
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    s_->items.clear();
    s_->writable.notify_all();
  }

  // One thread. Waits at most `timeout` for an item.
  RecvStatus recv_for(std::chrono::steady_clock::duration timeout, T& out) {
    std::unique_lock lock(s_->mutex);
    if (!s_->readable.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->closed; }))
      return RecvStatus::Timeout;
    return take(out);
  }

  // One thread. Waits until an item arrives or the channel closes.
  RecvStatus recv(T& out) {
    std::unique_lock lock(s_->mutex);
    s_->readable.wait(lock, [&] { return !s_->items.empty() || s_->closed; });
    return take(out);
  }

  // One thread; never waits.
  RecvStatus try_recv(T& out) {
    std::lock_guard lock(s_->mutex);
    if (s_->items.empty() && !s_->closed) return RecvStatus::Timeout;
    return take(out);
  }

  // Closes the channel from the receiving side: senders fail from now on.
  void close() {
    std::lock_guard lock(s_->mutex);
    s_->closed = true;
    s_->writable.notify_all();
    s_->readable.notify_all();
  }

 private:
  RecvStatus take(T& out) {
    if (s_->items.empty()) return RecvStatus::Closed;
    out = std::move(s_->items.front());
    s_->items.pop_front();
    s_->writable.notify_one();
    return RecvStatus::Item;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
struct ChannelPair {
  Sender<T> sender;
  Receiver<T> receiver;
};

// `capacity` 0 makes an unbounded channel.
template <class T>
ChannelPair<T> make_channel(std::size_t capacity = 0) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity;
  return ChannelPair<T>{Sender<T>(s), Receiver<T>(s)};
}

}  // namespace marlune
