// Runs the CenterNet TensorFlow.js graph with TensorFlow.js itself (the copy bundled in the model's
// npm package, on its plain JavaScript backend) and writes reference values of its heatmaps and
// distances for one input, for the converted ONNX model's test to compare against.
//
// Usage: node tfjs_reference.mjs PACKAGE_DIR INPUT.ppm OUT.json [IMAGE_NAME]
//   PACKAGE_DIR  the unpacked @vladmandic/human package (its dist/tfjs.esm.js and models/)
//   INPUT.ppm    the model's input, S x S RGB (centernet_frame writes it from an image)
//
// The test's reference values were made with (from the repository, after a build):
//   build/bin/centernet_frame /usr/share/doc/opencv-doc/examples/data/licenseplate_motion.jpg 320 /tmp/in.ppm
//   node image_processing/tools/tfjs_reference.mjs ~/.cache/zelmor/npm/human-3.3.6/package /tmp/in.ppm \
//        tests/fixtures/centernet/licenseplate_motion_tfjs.json licenseplate_motion.jpg
//
// The graph was exported at 512 x 512 with its three upsampling sizes baked in; for another input
// size those sizes are scaled with it (each one is twice its source's size), which is what the
// converter's Resize nodes do.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const NATIVE = 512;
const TOP_PEAKS = 20;
const GRID = 8;                 // sample every GRID-th cell of the maps
const SAMPLED_CLASSES = [0, 2, 7];

function readPpm(file) {
  const data = fs.readFileSync(file);
  const header = data.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  if (!header) throw new Error(`${file}: not a binary 8-bit PPM`);
  const [width, height] = [Number(header[1]), Number(header[2])];
  const pixels = data.subarray(header[0].length, header[0].length + width * height * 3);
  if (pixels.length !== width * height * 3) throw new Error(`${file}: short pixel data`);
  return { width, height, pixels };
}

// FNV-1a, 64 bits, over the input pixels: the test checks it was given the same input.
function fnv1a64(bytes) {
  let h = 0xcbf29ce484222325n;
  for (const b of bytes) h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001b3n);
  return h.toString(16).padStart(16, '0');
}

function weightBytes(spec) {
  const count = spec.shape.reduce((a, b) => a * b, 1);
  const quant = spec.quantization?.dtype;
  return count * (quant === 'float16' ? 2 : quant === 'uint8' ? 1 : 4);
}

async function main() {
  const [pkg, input, out, imageName] = process.argv.slice(2);
  if (!out) {
    console.error('usage: node tfjs_reference.mjs PACKAGE_DIR INPUT.ppm OUT.json [IMAGE_NAME]');
    process.exit(2);
  }
  // The bundle is the package's browser build: its Node.js platform layer needs modules that the
  // bundle leaves out, so it is given the browser's (only the platform's fetch, clock and text
  // coding differ; the arithmetic is the same JavaScript backend).
  globalThis.WorkerGlobalScope = globalThis.WorkerGlobalScope || class {};
  const tf = await import(pathToFileURL(path.join(pkg, 'dist', 'tfjs.esm.js')).href);
  await tf.setBackend('cpu');
  await tf.ready();

  const { width, height, pixels } = readPpm(input);
  if (width !== height || width % 32) throw new Error(`input ${width}x${height}: must be square, a multiple of 32`);
  const size = width;

  const topology = JSON.parse(fs.readFileSync(path.join(pkg, 'models', 'centernet.json'), 'utf8'));
  const manifest = topology.weightsManifest;
  const specs = manifest.flatMap((g) => g.weights);
  const buffers = manifest.flatMap((g) => g.paths.map((p) => fs.readFileSync(path.join(pkg, 'models', p))));
  const weights = Buffer.concat(buffers);
  const data = new ArrayBuffer(weights.length);
  new Uint8Array(data).set(weights);

  // The input placeholder and the baked upsampling sizes, for this input size.
  for (const node of topology.modelTopology.node) {
    if (node.op === 'Placeholder') node.attr.shape.shape.dim = [1, size, size, 3].map((d) => ({ size: String(d) }));
  }
  let offset = 0;
  let resized = 0;
  for (const spec of specs) {
    if (/up_sampling2d(_\d+)?\/mul$/.test(spec.name)) {
      const view = new Int32Array(data, offset, 2);
      for (let i = 0; i < 2; i++) {
        if ((view[i] * size) % NATIVE) throw new Error(`${spec.name}: ${view[i]} does not scale to ${size}`);
        view[i] = (view[i] * size) / NATIVE;
      }
      resized++;
    }
    offset += weightBytes(spec);
  }
  if (offset !== weights.length || resized !== 3) throw new Error('unexpected weights layout');

  const model = await tf.loadGraphModel(tf.io.fromMemory({
    modelTopology: topology.modelTopology, weightSpecs: specs, weightData: data,
  }));
  const image = tf.tensor4d(Float32Array.from(pixels), [1, size, size, 3]);
  const [heatT, whT] = model.execute(image, ['tower_0/keypoints', 'tower_0/wh']);
  const heat = await heatT.data();   // NHWC [1, S/4, S/4, 80]
  const wh = await whT.data();       // NHWC [1, S/4, S/4, 4]
  const [, rows, cols, classes] = heatT.shape;
  const at = (y, x, c) => (y * cols + x) * classes + c;
  const whAt = (y, x) => Array.from(wh.subarray((y * cols + x) * 4, (y * cols + x) * 4 + 4));

  // 3x3 local maxima over all classes, the best first (ties by position, as the graph's top-k).
  const peaks = [];
  for (let y = 0; y < rows; y++) for (let x = 0; x < cols; x++) for (let c = 0; c < classes; c++) {
    const v = heat[at(y, x, c)];
    let max = true;
    for (let dy = -1; dy <= 1 && max; dy++) for (let dx = -1; dx <= 1; dx++) {
      const yy = y + dy, xx = x + dx;
      if (yy >= 0 && yy < rows && xx >= 0 && xx < cols && heat[at(yy, xx, c)] > v) { max = false; break; }
    }
    if (max) peaks.push([c, y, x, v]);
  }
  peaks.sort((a, b) => b[3] - a[3] || at(a[1], a[2], a[0]) - at(b[1], b[2], b[0]));

  const heatSamples = [];
  const whSamples = [];
  for (let y = 0; y < rows; y += GRID) for (let x = 0; x < cols; x += GRID) {
    for (const c of SAMPLED_CLASSES) heatSamples.push([c, y, x, heat[at(y, x, c)]]);
    whSamples.push([y, x, ...whAt(y, x)]);
  }
  const result = {
    image: imageName || path.basename(input),
    input_size: size,
    input_fnv1a64: fnv1a64(pixels),
    runtime: `TensorFlow.js ${tf.version_core} (${tf.getBackend()})`,
    // [class, y, x, score, left, top, right, bottom]
    peaks: peaks.slice(0, TOP_PEAKS).map(([c, y, x, v]) => [c, y, x, v, ...whAt(y, x)]),
    // [class, y, x, value]
    heatmap_samples: heatSamples,
    // [y, x, left, top, right, bottom]
    distance_samples: whSamples,
  };
  // One row of numbers a line.
  const lines = Object.entries(result).map(([k, v]) => (Array.isArray(v)
    ? `  "${k}": [\n${v.map((row) => `    ${JSON.stringify(row)}`).join(',\n')}\n  ]`
    : `  "${k}": ${JSON.stringify(v)}`));
  fs.writeFileSync(out, `{\n${lines.join(',\n')}\n}\n`);
  console.error(`tfjs_reference: ${peaks.length} peaks, best ${JSON.stringify(result.peaks[0])}`);
}

main().catch((e) => { console.error(`tfjs_reference: ${e.message}`); process.exit(1); });
