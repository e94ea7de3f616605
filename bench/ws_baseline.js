// Baseline for bench_wsclient_throughput: the same measures with Node's `ws` client.
// Usage: node ws_baseline.js URL ITERATIONS MESSAGES; prints "name value" lines.
'use strict';
const WebSocket = require('ws');

const [url, iterations, messages] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const socket = new WebSocket(url, { maxPayload: 64 * 1024 * 1024, perMessageDeflate: false });

// The next text message as a string (ws has checked its UTF-8 already).
function next() {
  return new Promise((resolve) => socket.once('message', (data) => resolve(data.toString())));
}

function millisecondsSince(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function percentile(values, fraction) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

async function receiveBig(kind) {
  const times = [];
  for (let index = 0; index < iterations; index++) {
    const start = process.hrtime.bigint();
    socket.send('big:' + kind);
    const message = await next();
    times.push(millisecondsSince(start));
    if (Buffer.byteLength(message) !== 16 * 1024 * 1024) throw new Error('wrong size');
  }
  console.log(`recv_${kind}_first_ms ${times[0]}`);
  console.log(`recv_${kind}_ms ${median(times)}`);
}

async function roundTrips() {
  const message = 'r'.repeat(32);
  const times = [];
  for (let index = 0; index < messages; index++) {
    const start = process.hrtime.bigint();
    socket.send(message);
    await next();
    times.push(millisecondsSince(start) * 1000);
  }
  console.log(`rtt_p50_us ${percentile(times, 0.5)}`);
  console.log(`rtt_p99_us ${percentile(times, 0.99)}`);
}

socket.on('open', async () => {
  await receiveBig('ascii');
  await receiveBig('mixed');
  await roundTrips();
  socket.close();
});
socket.on('error', (error) => {
  console.error(error.message);
  process.exit(1);
});
