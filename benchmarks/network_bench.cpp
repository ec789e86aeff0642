// SPDX-License-Identifier: MIT
// The driver's frame and each of its network passes on the tensors it built, saved for another runtime.
//
// Usage: network_bench [--serve] MODELS_DIR OUT_DIR RUNS FRAME...
// For each frame: one driver pass records the input of every network it runs,
// saved as raw float32 files in OUT_DIR; then RUNS timed passes of the whole
// frame and of each network alone on its recorded inputs (the box model as the
// detector runs it, up to its heads and their decoding). Prints one JSON line
// per frame with CPU-time medians in milliseconds and the multiply-adds of
// each network as OpenCV counts them.
// With --serve the lines carry no timings (zero); the program then prints
// "ready" and answers requests on standard input, one per line: "F N P" runs
// network N of frame F (both counted from 0; N = -1 is the whole frame) P
// times and prints the CPU time of each pass in milliseconds on one line. A
// second program serving the same requests can then be timed in slices that
// alternate with this one's, so both see the same load on a shared machine.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "BiometryDriver.h"
#include "DetectorHeads.h"
#include "FaceJson.h"
#include "NetworkInputTap.h"
#include "Networks.h"

namespace {

struct Recorded {
    std::string model; // file name
    cv::Mat blob;
};

std::vector<Recorded> recorded; // filled only during the recording pass, on this thread
volatile size_t benchmarkSink = 0; // keeps the decoded anchors from being optimised away

void record(const char* model, const cv::Mat& blob)
{
    recorded.push_back({ model, blob.clone() });
}

double cpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

template <typename F> std::vector<double> passMs(int runs, F&& pass)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double start = cpuMs();
        pass();
        times.push_back(cpuMs() - start);
    }
    return times;
}

template <typename F> double medianMs(int runs, F&& pass)
{
    pass(); // warm-up: first passes size the networks' buffers
    std::vector<double> times = passMs(runs, pass);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string stem(const std::string& name)
{
    const size_t slash = name.find_last_of('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return base.substr(0, base.find('.'));
}

} // namespace

int main(int argc, char** argv)
{
    const bool serve = argc > 1 && std::string(argv[1]) == "--serve";
    if (serve) {
        --argc;
        ++argv;
    }
    if (argc < 5) {
        std::cerr << "usage: network_bench [--serve] MODELS_DIR OUT_DIR RUNS FRAME..." << std::endl;
        return 2;
    }
    const std::string models = argv[1], out = argv[2];
    const int runs = std::max(1, std::atoi(argv[3]));
    BiometryDriver::Extractor extractor;
    std::map<std::string, std::string> params { { "dataPath", models } };
    const BiometryDriver::Result ready = extractor.init(&params);
    if (ready.errCode != 0) {
        std::cerr << "face engine: " << FaceJson::messageUtf8(ready.Message) << std::endl;
        return 2;
    }
    auto loaded = fsdk::Networks::load(models);
    if (loaded.isError()) {
        std::cerr << "models: error " << static_cast<int>(loaded.getError()) << std::endl;
        return 2;
    }
    std::map<std::string, cv::dnn::Net> nets;
    for (int m = 0; m < fsdk::Networks::ModelCount; ++m) {
        const auto model = static_cast<fsdk::Networks::Model>(m);
        nets[fsdk::Networks::fileName(model)] = loaded.getValue()->take(model).getValue();
    }
    fsdk::DetectorHeads heads(nets.at(fsdk::Networks::fileName(fsdk::Networks::Detect)));

    // Per frame: its bytes and the networks' recorded inputs, kept for the requests.
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::vector<Recorded>> inputs;
    const auto runFrame = [&](std::vector<uint8_t>& bytes) {
        auto result = extractor.getFaceDescriptors(bytes.data(), bytes.size());
        const size_t faces = result.data.size();
        extractor.faceDescriptorResultDispose(std::move(result));
        return faces;
    };
    const auto runNetwork = [&](const Recorded& r) {
        cv::dnn::Net& net = nets.at(r.model);
        // The box model runs as the detector runs it: up to its heads,
        // decoded for the anchors that pass the detector's threshold.
        net.setInput(r.blob);
        if (r.model == fsdk::Networks::fileName(fsdk::Networks::Detect) && heads.usable()) {
            benchmarkSink += heads.detect(net, 0.7f).size();
            return;
        }
        std::vector<cv::Mat> outputs;
        net.forward(outputs, net.getUnconnectedOutLayersNames());
    };

    for (int f = 4; f < argc; ++f) {
        std::ifstream file(argv[f], std::ios::binary);
        frames.emplace_back((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<uint8_t>& bytes = frames.back();
        recorded.clear();
        fsdk::NetworkInputTap::observe(record);
        const size_t faces = runFrame(bytes);
        fsdk::NetworkInputTap::observe(nullptr);
        inputs.push_back(recorded);
        const double frameMs = serve ? 0.0 : medianMs(runs, [&] { runFrame(bytes); });

        std::string json = "{\"frame\": \"" + stem(argv[f]) + "\", \"faces\": " + std::to_string(faces)
            + ", \"driver_frame_ms\": " + std::to_string(frameMs) + ", \"networks\": [";
        for (size_t i = 0; i < recorded.size(); ++i) {
            const Recorded& r = recorded[i];
            const std::string path = out + "/" + stem(argv[f]) + "." + std::to_string(i) + ".bin";
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(r.blob.ptr<float>()),
                    static_cast<std::streamsize>(r.blob.total() * sizeof(float)));
            const cv::dnn::MatShape shape = cv::dnn::shape(r.blob);
            const double ms = serve ? 0.0 : medianMs(runs, [&] { runNetwork(r); });
            std::string dims;
            for (int d : shape)
                dims += (dims.empty() ? "" : ", ") + std::to_string(d);
            json += std::string(i == 0 ? "" : ", ") + "{\"model\": \"" + r.model + "\", \"input\": \"" + path
                + "\", \"shape\": [" + dims
                + "], \"macs\": " + std::to_string(nets.at(r.model).getFLOPS(shape) / 2)
                + ", \"driver_ms\": " + std::to_string(ms) + "}";
        }
        std::cout << json << "]}" << std::endl;
    }
    if (!serve)
        return 0;

    // Warm every pass once, as medianMs does, before the first timed slice.
    for (size_t f = 0; f < frames.size(); ++f) {
        runFrame(frames[f]);
        for (const Recorded& r : inputs[f])
            runNetwork(r);
    }
    std::cout << "ready" << std::endl;
    long frame = 0, network = 0, passes = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (std::sscanf(line.c_str(), "%ld %ld %ld", &frame, &network, &passes) != 3 || frame < 0
            || frame >= static_cast<long>(frames.size()) || network < -1
            || network >= static_cast<long>(inputs[frame].size()) || passes < 1 || passes > 100000) {
            std::cerr << "bad request: " << line << std::endl;
            return 2;
        }
        const std::vector<double> times = network < 0
            ? passMs(static_cast<int>(passes), [&] { runFrame(frames[frame]); })
            : passMs(static_cast<int>(passes), [&] { runNetwork(inputs[frame][network]); });
        std::string reply;
        for (double t : times)
            reply += (reply.empty() ? "" : " ") + std::to_string(t);
        std::cout << reply << std::endl;
    }
    return 0;
}
