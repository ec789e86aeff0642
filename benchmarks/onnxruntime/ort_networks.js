// SPDX-License-Identifier: MIT
// The face models through ONNX Runtime on the tensors the driver recorded, for comparison with the driver.
//
// Usage: node ort_networks.js [--serve] MODELS_DIR RUNS MANIFEST.jsonl
// MANIFEST holds network_bench's lines. For each frame prints one JSON line
// with the CPU-time median in milliseconds of each network's pass on the same
// input tensor, one intra-op and one inter-op thread, every graph optimisation.
// With --serve it instead prints "ready" once every session is warm and then
// answers network_bench's requests ("F N P": network N of frame F, P passes;
// one line of per-pass CPU milliseconds each), so that the two can be timed
// in alternating slices.
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const ort = require('onnxruntime-node');

function cpuMs() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
}

async function passMs(runs, pass) {
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = cpuMs();
    await pass();
    times.push(cpuMs() - start);
  }
  return times;
}

async function medianMs(runs, pass) {
  await pass(); // warm-up: the first run sizes the session's buffers
  const times = await passMs(runs, pass);
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

async function main() {
  const args = process.argv.slice(2);
  const serve = args[0] === '--serve';
  if (serve) args.shift();
  const [models, runsText, manifest] = args;
  if (!manifest) {
    console.error('usage: node ort_networks.js [--serve] MODELS_DIR RUNS MANIFEST.jsonl');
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
  const passes = []; // per frame, per network: one pass on its recorded input
  for (const line of lines) {
    const frame = JSON.parse(line);
    const networks = [];
    passes.push([]);
    for (const net of frame.networks) {
      const s = await session(net.model);
      const bytes = fs.readFileSync(net.input);
      const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
      const feeds = { [s.inputNames[0]]: new ort.Tensor('float32', data, net.shape) };
      const pass = () => s.run(feeds);
      passes[passes.length - 1].push(pass);
      if (serve) {
        await pass(); // warm-up, as medianMs does
        continue;
      }
      const ms = await medianMs(runs, pass);
      networks.push({ model: net.model, ort_ms: ms });
    }
    if (!serve) console.log(JSON.stringify({ frame: frame.frame, networks }));
  }
  if (serve) await answer(passes);
}

// The requests of --serve, one per line of standard input, until it closes.
async function answer(passes) {
  console.log('ready');
  const input = readline.createInterface({ input: process.stdin, terminal: false });
  for await (const line of input) {
    const [f, n, count] = line.trim().split(/\s+/).map((t) => parseInt(t, 10));
    if (!(f >= 0 && f < passes.length && n >= 0 && n < passes[f].length && count >= 1 && count <= 100000)) {
      console.error(`bad request: ${line}`);
      process.exit(2);
    }
    const times = await passMs(count, passes[f][n]);
    console.log(times.map((t) => t.toFixed(6)).join(' '));
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
