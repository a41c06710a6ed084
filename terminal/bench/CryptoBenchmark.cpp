// Compares the 3DES-CBC, retail MAC and SHA-256 helpers with the same work done by raw OpenSSL EVP calls
// (with algorithms fetched once, as the helpers do) and prints helper/raw time ratios at the end of the run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "terminal/CryptoHelpers.h"
#include "terminal/Hash.h"
#include "terminal/TDes.h"

namespace Orv::Middleware::Terminal {
namespace {

const ByteVector Key16 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const ByteVector Iv8 = {0x88, 0x70, 0x22, 0x12, 0x0C, 0x06, 0xC2, 0x27};

ByteVector Data(std::size_t size) {
    ByteVector data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return data;
}

// The raw side's algorithms, fetched once; single DES from a legacy-provider context of its own.
struct RawAlgorithms {
    RawAlgorithms() {
        legacyContext = OSSL_LIB_CTX_new();
        legacy = OSSL_PROVIDER_load(legacyContext, "legacy");
        defaults = OSSL_PROVIDER_load(legacyContext, "default");
        desCbc = EVP_CIPHER_fetch(legacyContext, "DES-CBC", nullptr);
        desEcb = EVP_CIPHER_fetch(legacyContext, "DES-ECB", nullptr);
        tdesCbc = EVP_CIPHER_fetch(nullptr, "DES-EDE-CBC", nullptr);
        sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    }
    OSSL_LIB_CTX* legacyContext;
    OSSL_PROVIDER* legacy;
    OSSL_PROVIDER* defaults;
    EVP_CIPHER* desCbc;
    EVP_CIPHER* desEcb;
    EVP_CIPHER* tdesCbc;
    EVP_MD* sha256;
};

const RawAlgorithms& Raw() {
    static const RawAlgorithms raw;
    return raw;
}

void RawCrypt(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* data,
              std::size_t size, int encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, data, &n, data, static_cast<int>(size));
    EVP_CIPHER_CTX_free(ctx);
}

// A new key object per message, as secure messaging uses them.
void BM_TDesCbc_Helper(benchmark::State& state) {
    const ByteVector data = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        ByteVector buffer = data;
        TDes tdes(Key16, 0);
        tdes.Encrypt(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_TDesCbc_Evp(benchmark::State& state) {
    const ByteVector data = Data(static_cast<std::size_t>(state.range(0)));
    const std::uint8_t zeroIv[8] = {};
    for (auto _ : state) {
        ByteVector buffer = data;
        RawCrypt(Raw().tdesCbc, Key16.data(), zeroIv, buffer.data(), buffer.size(), 1);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RetailMac_Helper(benchmark::State& state) {
    const ByteVector data = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        ByteVector mac = CalculateRetailMac(data, Key16, Iv8);
        benchmark::DoNotOptimize(mac.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The usual raw form: DES-CBC under K1 over SSC || padded data, then DES-ECB decrypt under K2, encrypt under
// K1.
void BM_RetailMac_Evp(benchmark::State& state) {
    const ByteVector data = Data(static_cast<std::size_t>(state.range(0)));
    const std::uint8_t zeroIv[8] = {};
    for (auto _ : state) {
        ByteVector buffer;
        buffer.reserve(data.size() + 16);
        buffer.insert(buffer.end(), Iv8.begin(), Iv8.end());
        buffer.insert(buffer.end(), data.begin(), data.end());
        buffer.push_back(0x80);
        buffer.resize((buffer.size() + 7) / 8 * 8, 0);
        RawCrypt(Raw().desCbc, Key16.data(), zeroIv, buffer.data(), buffer.size(), 1);
        std::uint8_t* h = buffer.data() + buffer.size() - 8;
        RawCrypt(Raw().desEcb, Key16.data() + 8, nullptr, h, 8, 0);
        RawCrypt(Raw().desEcb, Key16.data(), nullptr, h, 8, 1);
        ByteVector mac(h, h + 8);
        benchmark::DoNotOptimize(mac.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256_Helper(benchmark::State& state) {
    const ByteVector data = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        SHA256 hash;
        hash.AppendData(data);
        ByteVector digest = hash.GetDigest();
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256_Evp(benchmark::State& state) {
    const ByteVector data = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        ByteVector digest(32);
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), digest.data(), &n, Raw().sha256, nullptr);
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The machine is often shared: each benchmark runs five times and the fastest run stands for it, which is the
// least disturbed measure of what the code itself costs.
double Fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

#define ORV_CRYPTO_BENCHMARK(function) \
    BENCHMARK(function)->Arg(64)->Arg(256)->Arg(4096)->Repetitions(5)->ComputeStatistics("min", Fastest)

ORV_CRYPTO_BENCHMARK(BM_TDesCbc_Helper);
ORV_CRYPTO_BENCHMARK(BM_TDesCbc_Evp);
ORV_CRYPTO_BENCHMARK(BM_RetailMac_Helper);
ORV_CRYPTO_BENCHMARK(BM_RetailMac_Evp);
ORV_CRYPTO_BENCHMARK(BM_Sha256_Helper);
ORV_CRYPTO_BENCHMARK(BM_Sha256_Evp);

// Prints the usual table and keeps each run's time so that the pairs can be compared afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The "min" aggregate stands for a repeated benchmark; a single run stands for itself.
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "min") {
                    times_[name] = run.GetAdjustedRealTime();
                    aggregated_.insert(name);
                }
            } else if (aggregated_.count(name) == 0) {
                times_[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        std::printf("\nhelper / raw EVP time (1.00 = same speed; goal: at most 1.05)\n");
        for (const auto& [name, time] : times_) {
            auto at = name.find("_Helper");
            if (at == std::string::npos) continue;
            std::string raw = name;
            raw.replace(at, 7, "_Evp");
            auto other = times_.find(raw);
            if (other == times_.end() || other->second <= 0) continue;
            std::printf("  %-40s %.3f\n", name.c_str(), time / other->second);
        }
    }

private:
    std::map<std::string, double> times_;
    std::set<std::string> aggregated_;
};

}  // namespace
}  // namespace Orv::Middleware::Terminal

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Orv::Middleware::Terminal::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
