/*
 * Checks three stages of live audio: cutting a recording into fixed-size PCM chunks, turning
 * samples into 24 spectrum bands, and packing level and bands into a JSON event. The chunk tests
 * put samples into a CaptureShared and let a StreamingFlushProxy move them towards a channel. They
 * read the results from the receiver or from the shared positions and leftovers. Everything runs
 * on the test's own thread, so each outcome depends only on the order of calls. The spectrum and
 * visualizer tests use synthetic tones and callbacks in place of a device and a window.
 */
#include <gtest/gtest.h>

#include "audio/samples.h"
#include "audio/spectrum.h"
#include "audio/streaming_flush.h"
#include "audio/test_signals.h"
#include "audio/visualizer.h"

namespace marlune::audio {
namespace {

using Chunk = std::vector<std::uint8_t>;

// Appends `pieces` to the recording one at a time, flushing after each, and returns the chunks.
std::vector<Chunk> flush_in_pieces(std::uint32_t rate, std::span<const float> signal,
                                   const std::vector<std::size_t>& pieces) {
  auto shared = std::make_shared<CaptureShared>();
  auto [tx, rx] = make_channel<Chunk>();
  shared->stream_sender.emplace(std::move(tx));
  StreamingFlushProxy proxy(rate, shared);
  std::size_t at = 0;
  for (std::size_t n : pieces) {
    {
      std::lock_guard lock(shared->buffer_mutex);
      // The pieces must add up to no more than the signal's length, or the iterators run past its
      // end.
      shared->buffer.insert(shared->buffer.end(), signal.begin() + at, signal.begin() + at + n);
    }
    at += n;
    proxy.flush();
  }
  // Chunks already queued stay readable after the sender is gone, so the loop below still collects
  // them.
  shared->stream_sender.reset();
  std::vector<Chunk> chunks;
  Chunk c;
  while (rx.try_recv(c) == RecvStatus::Item) chunks.push_back(std::move(c));
  return chunks;
}

TEST(StreamingChunks, WholeChunksWhateverTheFlushSizes) {
  std::vector<float> signal(7000);
  // A ramp from -0.5 to just under 0.5 that repeats every 997 samples. As 997 is no multiple of
  // the 640-sample chunk, a lost, repeated or swapped chunk changes the joined bytes.
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>(i % 997) / 997.0F - 0.5F;
  std::vector<float> sent_part(signal.begin(), signal.begin() + 6400);
  std::vector<std::uint8_t> expected;
  append_pcm16_le(sent_part, expected);

  // Each partition adds up to 7000. The second one has running totals of 1, 640, 1281, 2560 and
  // 7000, so flushes end exactly on a chunk boundary as well as one sample past one.
  const std::vector<std::vector<std::size_t>> partitions = {
      {7000}, {1, 639, 641, 1279, 4440}, {640, 640, 640, 640, 640, 640, 640, 640, 640, 640, 600}, {3, 6997}};
  for (const auto& pieces : partitions) {
    SCOPED_TRACE(pieces.size());
    auto chunks = flush_in_pieces(16000, signal, pieces);
    ASSERT_EQ(chunks.size(), 10U);  // 7000 samples: ten whole chunks, the rest never sent
    std::vector<std::uint8_t> joined;
    for (const auto& c : chunks) {
      EXPECT_EQ(c.size(), kChunkBytes);
      joined.insert(joined.end(), c.begin(), c.end());
    }
    EXPECT_EQ(joined, expected);
  }
}

TEST(StreamingChunks, EachFlushIsInterpolatedOnItsOwn) {
  // 48 kHz: every flush gives trunc(n / 3) samples, so 3 × 6400 samples in 10 flushes of 1920
  // give 6400 samples, i.e. ten chunks.
  auto signal = tone(19200, 48000, 440.0F, 0.5F);
  auto chunks = flush_in_pieces(48000, signal, std::vector<std::size_t>(10, 1920));
  EXPECT_EQ(chunks.size(), 10U);
  EXPECT_EQ(resample_linear(std::vector<float>(1000, 0.25F), 48000).size(), 333U);
  // Going from 8 kHz to 16 kHz reads the input at positions 0, 0.5, 1 and 1.5; the last lies
  // beyond the final sample and repeats it.
  EXPECT_EQ(resample_linear(std::vector<float>{0.0F, 1.0F}, 8000), (std::vector<float>{0.0F, 0.5F, 1.0F, 1.0F}));
}

TEST(StreamingChunks, GoneReceiverLosesOneChunkAndKeepsTheRecording) {
  auto shared = std::make_shared<CaptureShared>();
  {
    // The receiver dies with this scope while the sender lives on in the shared state, so the
    // flush finds a sender whose channel has no reader.
    auto [tx, rx] = make_channel<Chunk>();
    shared->stream_sender.emplace(std::move(tx));
  }
  shared->buffer.assign(2000, 0.1F);
  StreamingFlushProxy proxy(16000, shared);
  proxy.flush();
  EXPECT_EQ(shared->buffer.size(), 2000U);
  // The 1360 samples left would fill two more chunks, so this also shows that the flush stops at
  // the first failed send.
  EXPECT_EQ(shared->stream_buffer.size(), 2000U - kChunkSamples);  // the first chunk is lost, the rest waits
  EXPECT_EQ(shared->stream_read_pos, 2000U);

  // Without a sender the samples are consumed and dropped.
  shared->stream_sender.reset();
  // Emptied so that the check after the flush is about the 1000 new samples, not the 1360 left
  // from before.
  shared->stream_buffer.clear();
  shared->buffer.resize(3000, 0.1F);
  proxy.flush();
  EXPECT_TRUE(shared->stream_buffer.empty());
  EXPECT_EQ(shared->stream_read_pos, 3000U);
}

TEST(StreamingChunks, AFlushOfAnEndedRecordingLeavesTheNextOneAlone) {
  auto shared = std::make_shared<CaptureShared>();
  // Must be built before the generation is raised: that order is what makes its later flush stale,
  // while the proxy built afterwards belongs to the new recording.
  StreamingFlushProxy earlier(16000, shared);
  // The next recording starts before the earlier worker's last turn.
  shared->capture_generation.fetch_add(1);
  auto [tx, rx] = make_channel<Chunk>();
  shared->stream_sender.emplace(std::move(tx));
  shared->buffer.assign(2 * kChunkSamples, 0.1F);
  earlier.flush();
  EXPECT_EQ(shared->stream_read_pos, 0U);
  EXPECT_TRUE(shared->stream_buffer.empty());
  Chunk c;
  // Timeout rather than Closed: the queue is empty but the sender is still held in the shared
  // state.
  EXPECT_EQ(rx.try_recv(c), RecvStatus::Timeout);

  // Its own worker sends them, in order.
  StreamingFlushProxy current(16000, shared);
  current.flush();
  EXPECT_EQ(rx.try_recv(c), RecvStatus::Item);
  EXPECT_EQ(rx.try_recv(c), RecvStatus::Item);
}

TEST(Spectrum, BandEdges) {
  SpectrumAnalyzer analyzer;
  // 25 edges bound 24 bands, each running from its edge up to but not including the next. The
  // first two bands (2 to 2) hold no bins, which is why the analysis test expects exactly 0 in
  // them.
  const std::array<std::size_t, 25> expected = {2,  2,  2,  3,  4,  5,  6,   8,   10,  12,  15,  18, 22,
                                                27, 33, 41, 50, 62, 76, 93, 114, 139, 170, 209, 256};
  EXPECT_EQ(analyzer.band_edges(), expected);
}

TEST(Spectrum, Analysis) {
  SpectrumAnalyzer analyzer;
  auto bin_tone = [](std::size_t n, double bin) {
    std::vector<float> s(n);
    // Makes `bin` full cycles per 512 samples, so the tone sits on a single bin of a 512-sample
    // block.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * bin * static_cast<double>(i) / 512.0));
    return s;
  };
  Spectrum zeros{};
  // One sample short of a block gives all zeros, the same result as silence.
  EXPECT_EQ(analyzer.analyze(bin_tone(511, 16)), zeros);
  EXPECT_EQ(analyzer.analyze(std::vector<float>(512, 0.0F)), zeros);

  struct Case {
    double bin;
    std::size_t band;
  };
  // The band follows from the edges: bin 16 lies in 15 to 18, band 10; bin 100 lies in 93 to 114,
  // band 19.
  const Case cases[] = {{16, 10}, {4, 4}, {100, 19}, {200, 22}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin);
    // Only the last 512 samples count.
    auto s = bin_tone(2048, c.bin);
    auto bands = analyzer.analyze(s);
    EXPECT_EQ(bands[c.band], 1.0F);
    EXPECT_EQ(bands[0], 0.0F);
    EXPECT_EQ(bands[1], 0.0F);
    for (float v : bands) {
      EXPECT_GE(v, 0.0F);
      EXPECT_LE(v, 1.0F);
    }
  }
}

TEST(Visualizer, Turns) {
  struct Case {
    std::string_view name;
    bool recording;
    // No value stands for a missing manager, an empty vector for a manager that has recorded
    // nothing; neither may emit.
    std::optional<std::vector<float>> samples;
    bool emits;
  };
  const Case cases[] = {
      {"not recording", false, std::vector<float>(512, 0.5F), false},
      {"no manager", true, std::nullopt, false},
      {"no samples yet", true, std::vector<float>{}, false},
      {"fewer than 512", true, std::vector<float>(100, 0.5F), true},
      {"a full block", true, tone(512, 48000, 3000.0F, 0.5F), true},
  };
  SpectrumAnalyzer analyzer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, nlohmann::json>> emitted;
    std::size_t asked = 0;
    // The callbacks hold references to this iteration's locals, so `sources` must not be used
    // beyond it.
    VisualizerSources sources{[&] { return c.recording; },
                              [&](std::size_t n) {
                                asked = n;
                                return c.samples;
                              },
                              [&](std::string_view e, const nlohmann::json& p) { emitted.emplace_back(e, p); },
                              {}};
    visualizer_turn(analyzer, sources);
    ASSERT_EQ(emitted.size(), c.emits ? 1U : 0U);
    if (!c.emits) continue;
    EXPECT_EQ(asked, 512U);
    EXPECT_EQ(emitted[0].first, "audio-visualizer-update");
    const auto& p = emitted[0].second;
    ASSERT_EQ(p["spectrum"].size(), 24U);
    // The level comes from whatever samples were returned, so 100 samples still give a real level
    // although they are too few for a spectrum.
    EXPECT_EQ(p["rms"].get<float>(), tail_rms(*c.samples));
  }
  // A silent block gives zero bands and level 0.
  EXPECT_EQ(visualizer_payload(0.0F, Spectrum{}).dump(),
            R"({"rms":0.0,"spectrum":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]})");
}

TEST(Visualizer, FloatsInShortestForm) {
  // Widening 0.1F to double directly would print 0.10000000149011612.
  EXPECT_EQ(json_f32(0.1F).dump(), "0.1");
  EXPECT_EQ(json_f32(1.0F).dump(), "1.0");
  EXPECT_EQ(json_f32(0.70710677F).dump(), "0.70710677");
  // JSON has no NaN, and the library would write null; the payload keeps a number instead.
  EXPECT_EQ(json_f32(std::nanf("")).dump(), "0.0");
}

}  // namespace
}  // namespace marlune::audio
