/*
 * Checks the way from raw device samples to a finished WAV file: conversion to float, picking the
 * first channel, resampling to 16 kHz, trimming silence, levelling the peak and packing 16-bit
 * samples. The early tests call single steps with hand-made values, while the later ones mostly
 * feed synthetic tones through finish_recording and compare bytes, lengths or error texts. The
 * tests share no state, so they can run in any order.
 */
#include <cmath>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>

#include "audio/audio_error.h"
#include "audio/recording_finish.h"
#include "audio/samples.h"
#include "audio/test_signals.h"
#include "support/log_capture.h"

namespace marlune::audio {
namespace {

using testing::LogCapture;

TEST(AudioError, DisplayTexts) {
  struct Case {
    AudioError error;
    std::string_view text;
  };
  const Case cases[] = {
      {AudioError::no_input_device(), "No input device available"},
      {AudioError::default_config("x"), "Failed to get default input config: x"},
      {AudioError::build_stream("x"), "Failed to build input stream: x"},
      {AudioError::encode_wav("x"), "Failed to encode WAV: x"},
      {AudioError::thread_error("x"), "Audio thread error: x"},
      {AudioError::too_short(0.5F), "Recording too short (< 0.5s), discarded to avoid ASR hallucination"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(Samples, ConversionTable) {
  struct Case {
    std::string_view name;
    platform::SampleFormat format;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
  };
  // The helpers lay the values out in the machine's own byte order, the way the converters are
  // expected to read them.
  auto i16 = [](std::initializer_list<std::int16_t> v) { return as_bytes_vec(std::vector<std::int16_t>(v)); };
  auto u16 = [](std::initializer_list<std::uint16_t> v) { return as_bytes_vec(std::vector<std::uint16_t>(v)); };
  auto f32 = [](std::initializer_list<float> v) { return as_bytes_vec(std::vector<float>(v)); };
  // Signed samples are divided by 32768, so 16384 gives 0.5 and 32767 stays just below 1. Unsigned
  // ones are first shifted by 32768: 49152 - 32768 = 16384, again 0.5. Floats pass through
  // unclipped, even beyond ±1.
  const Case cases[] = {
      {"I16", platform::SampleFormat::I16, i16({-32768, 0, 16384, 32767}), {-1.0F, 0.0F, 0.5F, 32767.0F / 32768.0F}},
      {"U16", platform::SampleFormat::U16, u16({0, 32768, 49152, 65535}), {-1.0F, 0.0F, 0.5F, 32767.0F / 32768.0F}},
      {"F32", platform::SampleFormat::F32, f32({-1.5F, 0.25F, 3.0F}), {-1.5F, 0.25F, 3.0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto convert = converter_for(c.format);
    ASSERT_TRUE(convert.has_value());
    // The 42 stands for samples that are already there. A converter that cleared the vector would
    // lose an expected value to the erase below.
    std::vector<float> out{42.0F};  // appends
    (*convert)(c.bytes, out);
    out.erase(out.begin());
    EXPECT_EQ(out, c.expected);
  }
  for (auto f : {platform::SampleFormat::I8, platform::SampleFormat::I32, platform::SampleFormat::I64,
                 platform::SampleFormat::U8, platform::SampleFormat::U32, platform::SampleFormat::U64,
                 platform::SampleFormat::F64}) {
    auto convert = converter_for(f);
    ASSERT_FALSE(convert.has_value());
    EXPECT_EQ(convert.error(), "Unsupported format: " + std::string(platform::short_name(f)));
  }
}

TEST(Samples, Pcm16TruncatesTowardZeroAndSaturates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // The scale is 32767 and the fraction is dropped: 0.5 gives 16383.5 and so 16383, where rounding
  // would give 16384. Only values beyond -1 reach -32768; 2.0 would be 65534 and stops at 32767.
  const Case cases[] = {{1.0F, 32767},   {-1.0F, -32767}, {2.0F, 32767},  {-2.0F, -32768},
                        {0.5F, 16383},   {-0.5F, -16383}, {0.0F, 0},      {1e-5F, 0}};
  for (const auto& c : cases) EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
}

TEST(Samples, FirstChannelAcrossBuffersThatSplitFrames) {
  // Three channels, frames (0,1,2),(10,11,12),... delivered in pieces that cut frames apart.
  std::vector<float> interleaved;
  for (int f = 0; f < 7; ++f)
    for (int ch = 0; ch < 3; ++ch) interleaved.push_back(static_cast<float>(f * 10 + ch));
  std::vector<float> out;
  std::uint16_t phase = 0;
  std::span<const float> all(interleaved);
  // The piece sizes cycle through 1, 2, 3, 4, which cuts the 21 samples at every position within a
  // frame. `phase` carries that position from one call to the next, so it must start at 0 and be
  // passed on untouched.
  for (std::size_t at = 0, step = 1; at < all.size(); at += step, step = step % 4 + 1) {
    append_first_channel(all.subspan(at, std::min(step, all.size() - at)), 3, phase, out);
  }
  EXPECT_EQ(out, (std::vector<float>{0, 10, 20, 30, 40, 50, 60}));
}

TEST(RecordingFinish, WavHeaderBytes) {
  auto wav = finish_recording(tone(16000, 16000, 440.0F, 0.5F), 16000, 1);
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  ASSERT_EQ(wav->size(), 44U + 32000U);
  // Numbers are little-endian. 0x7D24 is 32036, the 36 header bytes after the size field plus
  // 32000 bytes of data. 0x3E80 is the rate of 16000, and 0x7D00 is both the byte rate (16000 × 2)
  // and the data size.
  const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 0x24, 0x7D, 0x00, 0x00, 'W', 'A', 'V', 'E',
                                     'f', 'm', 't', ' ', 16,   0,    0,    0,    1,   0,   1,   0,
                                     0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2,   0,   16,  0,
                                     'd', 'a', 't', 'a', 0x00, 0x7D, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(wav->data(), expected, 44), 0);
}

TEST(RecordingFinish, ResampledLengthIsTruncatedProduct) {
  struct Case {
    std::size_t n;
    std::uint32_t rate;
    std::size_t expected;
  };
  // The expected length is n × 16000 / rate with the fraction dropped: 1025 samples at 48 kHz give
  // 341.67 and so 341. The 8 kHz row covers upsampling, where the output is longer than the input.
  const Case cases[] = {{24000, 48000, 8000}, {44100, 44100, 16000}, {10000, 44100, 3628},
                        {1025, 48000, 341},   {8000, 8000, 16000},   {22050, 22050, 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto out = resample_to_16k(tone(c.n, c.rate, 300.0F, 0.5F), c.rate);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), c.expected);
  }
  // 16 kHz is never resampled: the samples come back untouched.
  auto in = tone(5000, 16000, 300.0F, 0.3F);
  auto same = resample_to_16k(in, 16000);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, in);
}

TEST(RecordingFinish, ResamplingKeepsTheTone) {
  // 1 kHz at 48 kHz for one second becomes 1 kHz at 16 kHz: about 2000 zero crossings.
  auto out = resample_to_16k(tone(48000, 48000, 1000.0F, 0.5F), 48000);
  ASSERT_TRUE(out.has_value());
  EXPECT_NEAR(zero_crossings(*out), 2000, 4);
  // The first and last 1000 of the 16000 samples are left out, so that effects at the edges do not
  // count against the level.
  EXPECT_NEAR(peak(std::span<const float>(*out).subspan(1000, 14000)), 0.5F, 0.01F);
}

TEST(RecordingFinish, RefusalsAndTheirTexts) {
  struct Case {
    std::string_view name;
    std::vector<float> samples;
    std::uint32_t rate;
    std::string_view text;
  };
  std::vector<float> quiet_with_burst(9600, 0.0F);  // 0.6 s, 0.2 s tone in the middle
  auto burst = tone(3200, 16000, 440.0F, 0.5F);
  std::copy(burst.begin(), burst.end(), quiet_with_burst.begin() + 3200);
  // Length is judged in time, not in samples: 23520 samples at 48 kHz are 0.49 s, although the
  // same count at 16 kHz would pass. The last row is 0.6 s long and is refused only because
  // trimming leaves about 0.3 s. An empty recording has a text of its own.
  const Case cases[] = {
      {"empty", {}, 48000, "Failed to encode WAV: No audio data recorded"},
      {"0.49 s", tone(7840, 16000, 440.0F, 0.5F), 16000,
       "Recording too short (< 0.5s), discarded to avoid ASR hallucination"},
      {"0.49 s at 48 kHz", tone(23520, 48000, 440.0F, 0.5F), 48000,
       "Recording too short (< 0.5s), discarded to avoid ASR hallucination"},
      {"too short after trimming", quiet_with_burst, 16000,
       "Recording too short (< 0.5s), discarded to avoid ASR hallucination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = finish_recording(c.samples, c.rate, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(RecordingFinish, TrimKeepsVoicedWindowsAndMargins) {
  std::vector<float> s(9600, 0.0F);
  auto burst = tone(3200, 16000, 440.0F, 0.5F);
  std::copy(burst.begin(), burst.end(), s.begin() + 3200);
  auto kept = trim_silence(s);
  // The burst covers samples 3200 to 6400, and the kept range reaches 800 samples (50 ms) further
  // on both sides. `last` is exclusive, so 7200 - 2400 = 4800 samples remain.
  EXPECT_EQ(kept.first, 2400U);
  EXPECT_EQ(kept.last, 7200U);  // about 0.3 s
  // No voiced window: everything is kept.
  std::vector<float> silent(12000, 0.0F);
  kept = trim_silence(silent);
  EXPECT_EQ(kept.first, 0U);
  EXPECT_EQ(kept.last, 12000U);
}

// Pure silence is a valid recording, not a refusal. With a peak of zero there is no gain to
// compute, so the samples must come out as zeros behind a normal header.
TEST(RecordingFinish, DigitalSilenceIsKeptWithItsWarning) {
  LogCapture logs;
  auto wav = finish_recording(std::vector<float>(16000, 0.0F), 16000, 1);
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->size(), 44U + 32000U);
  EXPECT_TRUE(logs.contains("WARN marlune_lib::audio::capture] Audio is essentially silent (peak=0.00000000)"));
  EXPECT_TRUE(std::all_of(wav->begin() + 44, wav->end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(RecordingFinish, PeakLandsAtMinusOneDecibelEitherWay) {
  for (float amplitude : {0.5F, 2.0F}) {
    SCOPED_TRACE(amplitude);
    auto samples = tone(16000, 16000, 250.0F, amplitude);  // 250 Hz at 16 kHz hits ±amplitude exactly
    auto wav = finish_recording(samples, 16000, 1);
    ASSERT_TRUE(wav.has_value());
    auto pcm = wav_samples(*wav);
    auto [lo, hi] = std::minmax_element(pcm.begin(), pcm.end());
    // The target peak is 0.891 of full scale: 0.891 × 32767 = 29195.4, truncated to 29195 on both
    // sides of zero. The quiet tone is raised by 1.782 and the loud one lowered by 0.4455 to the
    // same level.
    EXPECT_EQ(*hi, 29195);
    EXPECT_EQ(*lo, -29195);
  }
}

}  // namespace
}  // namespace marlune::audio
