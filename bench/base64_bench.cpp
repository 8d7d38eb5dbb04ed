// The one Base64 codec beside the crypto library's, which it replaced: encoding and
// decoding a key-sized value, a page's worth and an 8 MiB image on its way to the model.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "core/base64.hpp"

namespace {

std::string bytes_of(std::size_t n) {
  std::string b(n, '\0');
  // Since 131 is odd, each run of 256 bytes holds every byte value once, starting 7, 138, 13; the
  // input covers the whole alphabet and is the same on every run.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 131 + 7);
  return b;
}

void encode(benchmark::State& state) {
  const std::string b = bytes_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(varnel::base64_encode(b));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void encode_sodium(benchmark::State& state) {
  const std::string b = bytes_of(static_cast<std::size_t>(state.range(0)));
  // The length includes the terminating zero: 32 bytes give 44 characters, so 45. The library
  // aborts on a smaller buffer.
  std::string out(sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  for (auto _ : state) {
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(b.data()), b.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void decode(benchmark::State& state) {
  const std::string text = varnel::base64_encode(bytes_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(varnel::base64_decode(text));
  // Counts decoded bytes, not characters read, so the rate compares directly with encoding.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void decode_sodium(benchmark::State& state) {
  const std::string text = varnel::base64_encode(bytes_of(static_cast<std::size_t>(state.range(0))));
  // Four characters decode to at most three bytes, so the text's own length is always enough room.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  for (auto _ : state) {
    // The first null means no characters are skipped; the second, that the whole text must be
    // valid Base64.
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// All four take the same sizes, so rows pair up; the largest, 8,388,608 bytes, encodes to
// 11,184,812 characters.
BENCHMARK(encode)->Arg(32)->Arg(4096)->Arg(8 << 20);
BENCHMARK(encode_sodium)->Arg(32)->Arg(4096)->Arg(8 << 20);
BENCHMARK(decode)->Arg(32)->Arg(4096)->Arg(8 << 20);
BENCHMARK(decode_sodium)->Arg(32)->Arg(4096)->Arg(8 << 20);
