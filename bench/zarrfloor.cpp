// The codec floor of a Zarr-to-Zarr run: every chunk of the input array
// decoded once, and every chunk of an output array (the run's, so that the
// coder meets the run's own pixels) encoded once with its compressor, all in
// memory, on the given number of threads. The chunk files are read before
// the clocks start. Prints the seconds of each half and their sum.
//
//   tilesmooth_zarrfloor --in in.zarr/0 --like out.zarr/0 --threads N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/workers.h"
#include "zarr/codecs.h"
#include "zarr/zarrv2.h"

namespace {

// Every chunk file of the array, whole; absent chunks are left out.
std::vector<std::vector<std::uint8_t>> chunkFiles(const ChunkStore& store)
{
    const ArrayMetadata& metadata = store.metadata();
    std::vector<std::int64_t> index(static_cast<std::size_t>(metadata.rank()), 0);
    std::vector<std::vector<std::uint8_t>> files;
    for (;;) {
        std::ifstream file(store.chunkName(index.data()), std::ios::binary);
        if (file)
            files.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        int d = metadata.rank() - 1;
        while (d >= 0 && ++index[static_cast<std::size_t>(d)] == metadata.chunkCount(d))
            index[static_cast<std::size_t>(d--)] = 0;
        if (d < 0)
            return files;
    }
}

double secondsOf(const std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    std::string input, like;
    int threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--in") == 0)
            input = argv[i + 1];
        else if (std::strcmp(argv[i], "--like") == 0)
            like = argv[i + 1];
        else if (std::strcmp(argv[i], "--threads") == 0)
            threads = std::atoi(argv[i + 1]);
    }
    if (input.empty() || like.empty() || threads < 1) {
        std::fprintf(stderr, "usage: %s --in <array> --like <array> --threads N\n", argv[0]);
        return 1;
    }
    const auto in = openZarrArray(input);
    const auto out = openZarrArray(like);
    const ArrayMetadata& inMeta = in->metadata();
    const ArrayMetadata& outMeta = out->metadata();
    const std::vector<std::vector<std::uint8_t>> inFiles = chunkFiles(*in);
    const std::vector<std::vector<std::uint8_t>> outFiles = chunkFiles(*out);
    const std::size_t inBytes = inMeta.chunkSamples() * inMeta.sampleBytes();
    const std::size_t outBytes = outMeta.chunkSamples() * outMeta.sampleBytes();

    // The output's samples, decoded untimed, to be coded again.
    std::vector<std::vector<std::uint8_t>> outSamples(outFiles.size(), std::vector<std::uint8_t>(outBytes));
    runOnWorkers(threads, outFiles.size(), [&](std::size_t i) {
        decodeChunk(outMeta.compressor, outFiles[i].data(), outFiles[i].size(), outSamples[i].data(), outBytes,
                    outMeta.sampleBytes(), like);
    });

    std::vector<std::vector<std::uint8_t>> decoded(static_cast<std::size_t>(threads),
                                                   std::vector<std::uint8_t>(inBytes));
    auto start = std::chrono::steady_clock::now();
    runOnWorkers(threads, inFiles.size(), [&](std::size_t i) {
        decodeChunk(inMeta.compressor, inFiles[i].data(), inFiles[i].size(),
                    decoded[static_cast<std::size_t>(currentWorkerIndex())].data(), inBytes, inMeta.sampleBytes(),
                    input);
    });
    const double decodeSeconds = secondsOf(start);

    std::vector<std::vector<std::uint8_t>> coded(static_cast<std::size_t>(threads));
    start = std::chrono::steady_clock::now();
    runOnWorkers(threads, outSamples.size(), [&](std::size_t i) {
        encodeChunk(outMeta.compressor, outSamples[i].data(), outBytes, outMeta.sampleBytes(),
                    coded[static_cast<std::size_t>(currentWorkerIndex())], like);
    });
    const double encodeSeconds = secondsOf(start);
    std::printf("zarr floor: %zu chunks decoded in %.4f s, %zu encoded in %.4f s, %.4f s\n", inFiles.size(),
                decodeSeconds, outSamples.size(), encodeSeconds, decodeSeconds + encodeSeconds);
    return 0;
}
