// SPDX-License-Identifier: MIT
// The face models through ONNX Runtime on the tensors the driver recorded, for comparison with the driver.
//
// Usage: node ort_networks.js MODELS_DIR RUNS MANIFEST.jsonl
// MANIFEST holds network_bench's lines. For each frame prints one JSON line
// with the CPU-time median in milliseconds of each network's pass on the same
// input tensor, one intra-op and one inter-op thread, every graph optimisation.
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

function cpuMs() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
}

async function medianMs(runs, pass) {
  await pass(); // warm-up: the first run sizes the session's buffers
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = cpuMs();
    await pass();
    times.push(cpuMs() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

async function main() {
  const [models, runsText, manifest] = process.argv.slice(2);
  if (!manifest) {
    console.error('usage: node ort_networks.js MODELS_DIR RUNS MANIFEST.jsonl');
    process.exit(2);
  }
  const runs = Math.max(1, parseInt(runsText, 10));
  const sessions = new Map();
  const session = async (model) => {
    if (!sessions.has(model)) {
      const options = {
        intraOpNumThreads: 1,
        interOpNumThreads: 1,
        executionMode: 'sequential',
        graphOptimizationLevel: 'all',
      };
      // fr_feature.onnx holds thousands of denormal weights; without this ONNX
      // Runtime runs several times slower. The setting is process-wide, read
      // from the first session.
      if (sessions.size === 0) options.extra = { session: { set_denormal_as_zero: '1' } };
      sessions.set(model, await ort.InferenceSession.create(path.join(models, model), options));
    }
    return sessions.get(model);
  };
  const lines = fs.readFileSync(manifest, 'utf8').split('\n').filter((l) => l.trim());
  for (const line of lines) {
    const frame = JSON.parse(line);
    const networks = [];
    for (const net of frame.networks) {
      const s = await session(net.model);
      const bytes = fs.readFileSync(net.input);
      const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
      const feeds = { [s.inputNames[0]]: new ort.Tensor('float32', data, net.shape) };
      const ms = await medianMs(runs, () => s.run(feeds));
      networks.push({ model: net.model, ort_ms: ms });
    }
    console.log(JSON.stringify({ frame: frame.frame, networks }));
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
