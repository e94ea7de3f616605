// Baseline device for bench_app_hub: a computer on the hub written with Node's `ws`, answering
// "file.get" {path} with {path, size, data} (data in base64) as our desktop answers it, and
// "info" with a few facts.
//
//   PELLORA_BENCH_KEY=KEY node hub_device.js HUB_URL DEVICE_ID
//
// Prints "ready" once the hub has welcomed it; ends when the hub closes the socket or on SIGTERM.
'use strict';
const fs = require('fs');
const os = require('os');
const WebSocket = require('ws');

const [url, deviceId] = [process.argv[2], process.argv[3]];
const socket = new WebSocket(url, {
  headers: { Authorization: 'Bearer ' + process.env.PELLORA_BENCH_KEY, 'User-Agent': 'hub-device-bench' },
  maxPayload: 16 * 1024 * 1024,
  perMessageDeflate: false,
});

// JSON with a blank after each comma and colon, the form of our client's hello.
function spaced(value) {
  if (Array.isArray(value)) return '[' + value.map(spaced).join(', ') + ']';
  if (value && typeof value === 'object') {
    return '{' + Object.entries(value).map(([key, item]) => JSON.stringify(key) + ': ' + spaced(item)).join(', ') + '}';
  }
  return JSON.stringify(value);
}

function send(frame) {
  socket.send(JSON.stringify(frame));
}

function fileGet(args) {
  const data = fs.readFileSync(String(args.path || ''));
  return { path: args.path, size: data.length, data: data.toString('base64') };
}

// A few facts, as our "info" gives them.
function info() {
  return { name: 'node device', kind: 'computer', os: os.type(), release: os.release(), machine: os.arch(), host: os.hostname(), user: os.userInfo().username, home: os.homedir(), cwd: process.cwd() };
}

function answer(call) {
  if (call.action === 'info') {
    send({ type: 'result', id: call.id, ok: true, body: info() });
    return;
  }
  if (call.action !== 'file.get') {
    send({ type: 'result', id: call.id, ok: false, error: 'unknown_action', message: call.action, body: {} });
    return;
  }
  try {
    send({ type: 'result', id: call.id, ok: true, body: fileGet(call.args || {}) });
  } catch (error) {
    send({ type: 'result', id: call.id, ok: false, error: 'not_found', message: error.message, body: {} });
  }
}

socket.on('open', () => {
  const hello = {
    type: 'hello',
    device: { id: deviceId, name: 'node device', kind: 'computer', os: `${os.type()} ${os.release()}`, version: 'bench', actions: ['info', 'file.get'] },
  };
  socket.send(spaced(hello));
});
socket.on('message', (data) => {
  let frame;
  try {
    frame = JSON.parse(data.toString());
  } catch (error) {
    return;
  }
  if (frame.type === 'welcome') console.log('ready');
  else if (frame.type === 'call') answer(frame);
});
socket.on('close', () => process.exit(0));
socket.on('error', (error) => {
  console.error(error.message);
  process.exit(1);
});
process.on('SIGTERM', () => process.exit(0));
