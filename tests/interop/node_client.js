// Node's built-in http module and fetch against heartbeatd on localhost:9000; prints the number of
// queries that reached the handler, or exits non-zero with the first fault.
'use strict';
const dns = require('node:dns');
const http = require('node:http');

// The service listens on localhost's first IPv4 address alone. Where the hosts file also names ::1
// for localhost (Debian's default one does), the resolver gives ::1 first, and Node 18 tries only
// the first address it is given: its users put IPv4 first, as here, or ask for 127.0.0.1.
dns.setDefaultResultOrder('ipv4first');

const origin = 'http://localhost:9000';
let queries = 0;

function fail(what) {
  console.error(`FAIL: ${what}`);
  process.exit(1);
}

function expect(what, got, want) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    fail(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
}

// The Date field is an IMF-fixdate that Date reads and writes back unchanged.
function checkDate(what, value) {
  if (value === undefined || value === null) fail(`${what}: no Date field`);
  const when = new Date(value);
  if (Number.isNaN(when.getTime())) fail(`${what}: Date ${value} does not parse`);
  expect(`${what}: Date written back`, when.toUTCString(), value);
}

// One request through `agent`; resolves with the reply, its body and whether the socket was reused.
function request(agent, method, path, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${origin}${path}`, { agent, method, headers, timeout: 5000 }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ res, body: Buffer.concat(chunks), reused: req.reusedSocket }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${path}: no reply within 5 s`)));
    req.on('error', reject);
    req.end(body);
  });
}

function check204(what, { res, body }) {
  expect(`${what}: status`, [res.statusCode, res.statusMessage], [204, 'No Content']);
  expect(`${what}: body`, body.length, 0);
  checkDate(what, res.headers.date);
  queries++;
}

// A keep-alive Agent with one socket: every request after the first rides the first one's
// connection, whatever its method or body.
async function keptConnection() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let sockets = 0;
  const cases = [
    ['GET', '/', {}],
    ['HEAD', '/health', {}],
    ['POST', '/beat', { body: 'x'.repeat(5000), headers: { 'Content-Type': 'text/plain' } }],
    ['PUT', '/a/b/', { body: '{}', headers: { 'Content-Type': 'application/json' } }],
    ['DELETE', '/x?y=1', {}],
    ['GET', '/', {}],
  ];
  for (const [i, [method, path, options]] of cases.entries()) {
    const got = await request(agent, method, path, options);
    if (!got.reused) sockets++;
    check204(`${method} ${path}`, got);
    expect(`${method} ${path}: socket reused`, got.reused, i > 0);
  }
  expect('sockets opened', sockets, 1);
  agent.destroy();
}

// A body that Node streams chunked, then a request on the same socket.
async function chunkedUpload() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const got = await new Promise((resolve, reject) => {
    const req = http.request(`${origin}/`, { agent, method: 'POST', timeout: 5000 }, (res) => {
      res.resume();
      res.on('end', () => resolve({ res, body: Buffer.alloc(0), reused: req.reusedSocket }));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('chunked POST: no reply within 5 s')));
    req.write('a'.repeat(3000));
    setImmediate(() => req.end('b'.repeat(5)));
  });
  check204('chunked POST', got);
  const next = await request(agent, 'GET', '/');
  check204('GET after a chunked POST', next);
  expect('GET after a chunked POST: socket reused', next.reused, true);
  agent.destroy();
}

// A POST that waits for 100 Continue gets its final reply instead, without sending the body,
// and the connection closes after it.
async function expectContinue() {
  const got = await new Promise((resolve, reject) => {
    const req = http.request(`${origin}/`, {
      method: 'POST',
      headers: { Expect: '100-continue', 'Content-Length': 4 },
      timeout: 5000,
    }, (res) => {
      res.resume();
      res.on('end', () => resolve({ res, body: Buffer.alloc(0) }));
    });
    req.on('continue', () => fail('100-continue: an interim 100 came'));
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('100-continue POST: no reply within 5 s')));
    req.flushHeaders();
  });
  expect('100-continue: Connection', got.res.headers.connection, 'close');
  check204('100-continue', got);
}

// A body streamed after the head on a connection that closes: the reply comes at once, without an
// error, while the body is still being written (Node then drops the rest of the body itself).
async function streamedBodyOnClose() {
  const got = await new Promise((resolve, reject) => {
    const req = http.request(`${origin}/`, {
      method: 'PUT',
      headers: { Connection: 'close' },
      timeout: 5000,
    }, (res) => {
      res.resume();
      res.on('end', () => resolve({ res, body: Buffer.alloc(0) }));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('streamed PUT: no reply within 5 s')));
    let left = 3;
    const writePiece = () => {
      if (left-- === 0) {
        req.end();
        return;
      }
      req.write('a'.repeat(1000));
      setTimeout(writePiece, 10);
    };
    writePiece();
  });
  expect('streamed PUT: Connection', got.res.headers.connection, 'close');
  check204('streamed PUT', got);
}

// Built-in fetch (undici): GET, HEAD and POST on its pooled connection.
async function fetchRequests() {
  for (const [method, body] of [['GET', undefined], ['HEAD', undefined], ['POST', 'beat=1']]) {
    const res = await fetch(`${origin}/`, { method, body, signal: AbortSignal.timeout(5000) });
    expect(`fetch ${method}: status`, [res.status, res.statusText], [204, 'No Content']);
    expect(`fetch ${method}: body`, await res.text(), '');
    checkDate(`fetch ${method}`, res.headers.get('date'));
    queries++;
  }
}

// Error replies reach the http module as their status and exact reason, and the server closes.
async function errorReplies() {
  const cases = [
    [{ 'Transfer-Encoding': 'gzip' }, 501, 'Not Implemented'],
    [{ Expect: '200-ok' }, 417, 'Expectation Failed'],
    [{ 'Connection': 'close' }, 204, 'No Content'],
  ];
  for (const [headers, status, reason] of cases) {
    const got = await request(undefined, 'GET', '/', { headers });
    const what = JSON.stringify(headers);
    expect(`${what}: status`, [got.res.statusCode, got.res.statusMessage], [status, reason]);
    expect(`${what}: Connection`, got.res.headers.connection, 'close');
    if (status === 204) queries++;
  }
}

(async () => {
  await keptConnection();
  await chunkedUpload();
  await expectContinue();
  await streamedBodyOnClose();
  await fetchRequests();
  await errorReplies();
  console.log(queries);
  process.exit(0);
})().catch((err) => fail(err.stack));
// The loop runs dry only when a request was left with neither a reply nor an error.
process.on('beforeExit', () => fail('a request got neither a reply nor an error'));
