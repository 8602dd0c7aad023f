// The artefact store: hashing a 256 MiB file (to compare with `openssl dgst -sha256` on a file
// of that size) and verifying an entry whose settled file state passed before.

#include <pmr_0/dists.h>

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t FILE_BYTES = std::size_t(256) << 20;

// A folder of generated files for the benchmarks of this file, removed at exit.
const QTemporaryDir &bench_dir()
{
    static const QTemporaryDir dir;
    return dir;
}

fs::path big_file()
{
    static const fs::path path = [] {
        const fs::path p = fs::path(bench_dir().path().toStdString()) / "big.bin";
        std::ofstream out(p, std::ios::binary);
        std::string block(std::size_t(1) << 20, '\0');
        std::uint32_t x = 2463534242u; // xorshift: bytes that do not compress or repeat
        for (std::size_t done = 0; done < FILE_BYTES; done += block.size()) {
            for (char &c : block) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = char(x);
            }
            out.write(block.data(), std::streamsize(block.size()));
        }
        return p;
    }();
    return path;
}

void BM_Sha256Of256MiB(benchmark::State &state)
{
    const fs::path path = big_file();
    for (auto _ : state)
        benchmark::DoNotOptimize(pmr_0::sha256_of(path));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(FILE_BYTES));
}
BENCHMARK(BM_Sha256Of256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyEntryCached(benchmark::State &state)
{
    const fs::path entry = fs::path(bench_dir().path().toStdString()) / "models/tiny/1";
    fs::create_directories(entry);
    const std::string bytes(std::size_t(1) << 20, 'w');
    std::ofstream(entry / "weights.bin", std::ios::binary) << bytes;
    const std::string digest =
        QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    std::ofstream(entry / "manifest.yaml")
        << "name: tiny\nversion: 1\nfile: weights.bin\nsha256: " << digest
        << "\norigin: bench\nlicense: MIT\n";
    // A file written just now is hashed on every call; this one counts as written long ago.
    pmr_0::dists::detail::set_clock_for_tests(
        [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
    pmr_0::verify_entry(entry); // the one hash
    for (auto _ : state)
        benchmark::DoNotOptimize(pmr_0::verify_entry(entry));
    pmr_0::dists::detail::set_clock_for_tests({});
}
BENCHMARK(BM_VerifyEntryCached)->Unit(benchmark::kMicrosecond);

} // namespace
