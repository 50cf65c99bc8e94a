'use strict';
// The HTTP listeners and the service-info probe against hostile peers, through the real binary:
// idle and trickling connections, oversize headers and bodies, pipelining, a flood of distinct
// metric labels, h2 and HTTP/1.1 over TLS, h2 clients that withhold their flow-control window,
// floods of small header fields, and a media server that sends endless headers.

const assert = require('node:assert');
const fs = require('node:fs');
const http2 = require('node:http2');
const net = require('node:net');
const tls = require('node:tls');
const { after, before, describe, test } = require('node:test');
const a = require('./attackers');
const h = require('./harness');

// A probe on a fresh connection must answer within this, far below the seconds that a listener
// held by slow clients used to take.
const kProbeMs = 3000;
// The listeners' I/O time limit: an answer that makes no progress for this ends its connection.
const kIOLimitMs = 10000;
// How much slower than a plain build this one runs (1, or more under the sanitizers, whose runs
// give longer waits).
const kSlowdown = Math.max(1, h.kWaitMs / 15000);

// A proxy with both HTTP listeners (inner plain, outer HTTPS) and the profiling listener on
// every address; it goes when `t` ends. Resolves { proxy, config }.
async function startListeners(t) {
  const receiver = await h.startReceiver(t);
  const c = h.proxyConfig({ receiverPort: receiver.port, ports: await h.freePorts(5) });
  c.pprof.host = '';
  Object.assign(c.httpOuter, {
    protocol: 'https',
    tlsEnabled: true,
    serverCertFile: `${certs}/server.pem`,
    serverKeyFile: `${certs}/server.key`,
  });
  const proxy = h.startProxy(t, c);
  await proxy.ready();
  await proxy.waitForLog(/^pprof at /);
  return { proxy, config: c };
}

// One proxy shared by the tests below, but for those that measure its memory.
let config;
let ca;
let certs;
// Stands in for a test context: what the shared proxy leaves behind goes when the file ends.
const cleanups = [];
const suite = { after: (fn) => cleanups.push(fn) };
before(async () => {
  certs = await h.makeCertsAsync(suite);
  ca = fs.readFileSync(`${certs}/ca1.pem`, 'utf8');
  ({ config } = await startListeners(suite));
});
after(async () => {
  for (const fn of cleanups.reverse()) await fn();
});

const listeners = (c = config) => [
  { name: 'inner, plain HTTP', port: c.httpInner.port, tls: false, path: '/healthCheck', status: 204 },
  { name: 'outer, HTTPS', port: c.httpOuter.port, tls: true, path: '/healthCheck', status: 204 },
  { name: 'profiling', port: c.pprof.port, tls: false, path: '/debug/pprof/', status: 200 },
];

// One probe of `listener` on a fresh connection; resolves with its status.
async function probe(listener, ms = kProbeMs) {
  const res = await h.http({ port: listener.port, path: listener.path, ca: listener.tls ? ca : undefined, ms });
  return res.status;
}

// Opens a raw connection (TLS when asked, certificate unchecked) and resolves once it is up.
function connect(listener) {
  return new Promise((resolve, reject) => {
    const socket = listener.tls
      ? tls.connect({ port: listener.port, host: '127.0.0.1', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] }, () => resolve(socket))
      : net.connect({ port: listener.port, host: '127.0.0.1' }, () => resolve(socket));
    socket.once('error', reject);
  });
}

// Sends `bytes` on a fresh raw connection and resolves with everything the server sent before it
// closed, and the bytes this side managed to write.
function exchange(port, bytes, { ms = h.kWaitMs } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    const chunks = [];
    const timer = setTimeout(() => socket.destroy(new Error('no close from the server')), ms);
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', (e) => (e.code === 'ECONNRESET' ? null : reject(e)));
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks).toString('latin1'));
    });
  });
}

const statusLines = (text) => text.match(/^HTTP\/1\.1 \d{3}/gm) || [];

describe('slow and idle clients', { concurrency: true }, () => {
  for (const index of [0, 1, 2]) {
    test(`300 idle and 50 trickling connections do not delay a probe (listener ${index})`, async (t) => {
      const listener = listeners()[index];
      const held = [];
      t.after(() => held.forEach((s) => s.destroy()));
      for (let i = 0; i < 300; i++) {
        const s = net.connect({ port: listener.port, host: '127.0.0.1' });
        s.on('error', () => {});
        held.push(s);
      }
      const tricklers = [];
      for (let i = 0; i < 50; i++) {
        const s = await connect(listener);
        s.on('error', () => {});
        s.closedByServer = new Promise((r) => s.once('close', r));
        held.push(s);
        tricklers.push(s);
      }
      const header = 'GET /healthCheck HTTP/1.1\r\nHost: trickle\r\nX-Slow: ' + 'a'.repeat(64);
      let sent = 0;
      const trickle = setInterval(() => {
        for (const s of tricklers) if (!s.destroyed) s.write(header[sent % header.length]);
        sent++;
      }, 2000);
      t.after(() => clearInterval(trickle));

      // Probes on fresh connections through three trickle periods, past the idle limit.
      for (let i = 0; i < 24; i++) {
        assert.strictEqual(await probe(listener), listener.status, listener.name);
        await new Promise((r) => setTimeout(r, 250));
      }
      // The tricklers' header time runs out: the listener closes them.
      let timer;
      await Promise.race([
        Promise.all(tricklers.map((s) => s.closedByServer)),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error('the tricklers were not closed')), 20000 + h.kWaitMs);
        }),
      ]);
      clearTimeout(timer);
      assert.strictEqual(await probe(listener), listener.status);
    });
  }
});

describe('a client that never reads', () => {
  test('its connection is closed once its answers stop moving, and probes go on', async () => {
    const listener = listeners()[0];
    const socket = net.connect({ port: listener.port, host: '127.0.0.1' });
    // A paused socket sees no end from the server; a write after the server has gone fails.
    const closed = new Promise((r) => {
      socket.once('close', r);
      socket.once('error', r);
    });
    await new Promise((r) => socket.once('connect', r));
    socket.pause(); // reads nothing from here on
    // Far more answer bytes than the socket buffers hold.
    socket.write('GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n'.repeat(3000));
    for (let i = 0; i < 8; i++) {
      assert.strictEqual(await probe(listener), listener.status);
      await new Promise((r) => setTimeout(r, 250));
    }
    const poke = setInterval(() => socket.write('GET /healthCheck HTTP/1.1\r\nHost: a\r\n\r\n'), 1000);
    let timer;
    try {
      await Promise.race([
        closed,
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error('the listener kept the unread connection')), 20000 + h.kWaitMs);
        }),
      ]);
    } finally {
      clearInterval(poke);
      clearTimeout(timer);
      socket.destroy();
    }
  });
});

// Resolves once `closed` has, or rejects after `ms`.
async function closedWithin(closed, ms, what) {
  let timer;
  try {
    await Promise.race([
      closed,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} was still open after ${ms} ms`)), ms);
      }),
    ]);
  } finally {
    clearTimeout(timer);
  }
}

describe('h2 clients that withhold their flow-control window', { concurrency: true }, () => {
  const cases = [
    // Every stream's window is 0: the answers' headers go out, their bodies never can.
    { name: 'stream windows of 0', settings: [[0x4, 0]] },
    // The connection's window (64 KiB) is used up by the first answers and never opened again.
    { name: 'the connection window withheld', settings: [] },
    // As the first, while a request that never ends, replaced every second, keeps the
    // connection from being idle.
    { name: 'stream windows of 0, the connection kept busy', settings: [[0x4, 0]], busy: true },
  ];
  for (const c of cases) {
    test(`${c.name}: 99 scrapes never taken; the connection is closed and probes go on`, async (t) => {
      const raw = await a.RawH2.connect(config.httpOuter.port, c.settings, { tls: {} });
      t.after(() => raw.close());
      const started = Date.now();
      const request = (path) =>
        a.headerBlock([
          [':method', 'GET'],
          [':scheme', 'https'],
          [':path', path],
          [':authority', 'withholder'],
        ]);
      for (let i = 0; i < 99; i++) raw.sendHeaders(request('/metrics'), { endStream: true });
      let arriving = c.busy ? raw.sendHeaders(request('/healthCheck')) : null;
      const busy = setInterval(() => {
        if (!arriving || raw.closed) return;
        raw.reset(arriving);
        arriving = raw.sendHeaders(request('/healthCheck'));
      }, 1000);
      t.after(() => clearInterval(busy));
      const outer = listeners()[1];
      while (!raw.closed && Date.now() - started < kIOLimitMs) {
        assert.strictEqual(await probe(outer), 204);
        await new Promise((r) => setTimeout(r, 500));
      }
      await closedWithin(raw.whenClosed, kIOLimitMs + h.kWaitMs, 'the withholding connection');
      t.diagnostic(`closed after ${Date.now() - started} ms`);
      assert.strictEqual(await probe(outer), 204);
    });
  }
});

// Samples the proxy's resident memory while `attack` runs and for `settleMs` after; resolves
// with the most it grew above where it was at the start, in MiB.
async function rssGrowth(pid, attack, settleMs) {
  const base = a.memory(pid).rssMiB;
  let most = base;
  const sample = setInterval(() => (most = Math.max(most, a.memory(pid).rssMiB)), 50);
  try {
    await attack();
    await new Promise((r) => setTimeout(r, settleMs));
  } finally {
    clearInterval(sample);
  }
  most = Math.max(most, a.memory(pid).rssMiB);
  return most - base;
}

// Each field costs a client a few bytes and the server a field entry: the listeners count fields
// as well as bytes. Each test has a fresh proxy, so that its memory shows this attack alone.
describe('floods of small header fields', () => {
  const kHeldMiB = 64;

  test('h2: 100 open streams of 65,000 one-byte fields each', async (t) => {
    const { proxy, config: c } = await startListeners(t);
    const raw = await a.RawH2.connect(c.httpOuter.port, [], { tls: {} });
    t.after(() => raw.close());
    const pseudo = a.headerBlock([
      [':method', 'GET'],
      [':scheme', 'https'],
      [':path', '/healthCheck'],
      [':authority', 'flood'],
    ]);
    // "a: " enters the decoder's table, then 64,999 one-byte references to it (index 62).
    const fields = Buffer.concat([Buffer.from([0x40, 1, 'a'.charCodeAt(0), 0]), Buffer.alloc(64999, 0xbe)]);
    const block = Buffer.concat([pseudo, fields]);
    const outer = listeners(c)[1];
    let slowest = 0;
    const grew = await rssGrowth(
      proxy.pid,
      async () => {
        // Each block finished, each stream left open: no END_STREAM, no body.
        for (let i = 0; i < 100; i++) raw.sendHeaders(block);
        await raw.flushed();
        for (let i = 0; i < 4; i++) {
          const start = Date.now();
          assert.strictEqual(await probe(outer, 1000 * kSlowdown), 204);
          slowest = Math.max(slowest, Date.now() - start);
        }
      },
      2000,
    );
    t.diagnostic(`RSS grew by ${grew.toFixed(1)} MiB; slowest probe ${slowest} ms`);
    assert.ok(grew < kHeldMiB, `RSS grew by ${grew} MiB`);
  });

  for (const finished of [true, false]) {
    test(`HTTP/1.1: 100 connections of 60 KiB of "a:" lines, the header ${finished ? 'finished, its body never sent' : 'unfinished'}`, async (t) => {
      const { proxy, config: c } = await startListeners(t);
      const lines = 'a:\r\n'.repeat((60 * 1024) / 4);
      const bytes = `POST /ping HTTP/1.1\r\nHost: flood\r\nContent-Length: 10\r\n${lines}${finished ? '\r\n' : ''}`;
      const sockets = [];
      t.after(() => sockets.forEach((s) => s.destroy()));
      let answered = 0;
      const grew = await rssGrowth(
        proxy.pid,
        async () => {
          await Promise.all(
            Array.from({ length: 100 }, () =>
              new Promise((resolve) => {
                const s = net.connect({ port: c.httpInner.port, host: '127.0.0.1' }, () => s.write(bytes, resolve));
                s.on('error', () => resolve());
                s.on('data', (d) => (answered += statusLines(d.toString('latin1')).filter((l) => l === 'HTTP/1.1 431').length));
                sockets.push(s);
              }),
            ),
          );
          assert.strictEqual(await probe(listeners(c)[0]), 204);
        },
        // Held fields would stay for the 10 s header or body limit; parsing them all takes a
        // few seconds.
        6000,
      );
      t.diagnostic(`RSS grew by ${grew.toFixed(1)} MiB; ${answered} connections got 431`);
      assert.ok(grew < kHeldMiB, `RSS grew by ${grew} MiB`);
    });
  }
});

describe('HTTPS offers h2 and HTTP/1.1', () => {
  const cases = [
    { path: '/healthCheck', status: 204 },
    { path: () => `/ping?service_node_id=${encodeURIComponent(h.serviceNodeID(config))}`, status: 204 },
    { path: '/ping', status: 400, body: '"service_node_id is not equal to executed one in this instance"\n' },
    { path: '/metrics', status: 200, contains: 'echo_outer_requests_total' },
  ];
  test('a node http2 client over "h2"', async () => {
    const session = http2.connect(`https://127.0.0.1:${config.httpOuter.port}`, { ca, servername: 'localhost' });
    try {
      assert.strictEqual(session.alpnProtocol ?? (await new Promise((r) => session.once('connect', () => r(session.alpnProtocol)))), 'h2');
      for (const c of cases) {
        const path = typeof c.path === 'function' ? c.path() : c.path;
        const got = await new Promise((resolve, reject) => {
          const req = session.request({ ':path': path });
          let status;
          let headers;
          const chunks = [];
          req.on('response', (hs) => {
            status = hs[':status'];
            headers = hs;
          });
          req.on('data', (d) => chunks.push(d));
          req.on('end', () => resolve({ status, headers, body: Buffer.concat(chunks).toString() }));
          req.on('error', reject);
          req.end();
        });
        assert.strictEqual(got.status, c.status, path);
        if (c.body !== undefined) assert.strictEqual(got.body, c.body);
        if (c.contains) assert.ok(got.body.includes(c.contains), path);
        if (c.status === 204) assert.strictEqual(got.headers['content-length'], undefined);
      }
    } finally {
      session.close();
    }
  });
  test('an HTTP/1.1 client', async () => {
    for (const c of cases) {
      const path = typeof c.path === 'function' ? c.path() : c.path;
      const res = await h.http({ port: config.httpOuter.port, path, ca });
      assert.strictEqual(res.status, c.status, path);
      if (c.body !== undefined) assert.strictEqual(res.body, c.body);
      if (c.contains) assert.ok(res.body.includes(c.contains), path);
      if (c.status === 204) assert.strictEqual(res.headers['content-length'], undefined);
    }
  });
});

describe('requests past the bounds', () => {
  test('each gets its status, without its excess being read', async () => {
    const port = () => config.httpInner.port;
    const cases = [
      {
        name: 'header block over 64 KiB',
        bytes: () => `GET /healthCheck HTTP/1.1\r\nHost: a\r\nX-Big: ${'a'.repeat(70 * 1024)}\r\n\r\n`,
        want: ['HTTP/1.1 431'],
      },
      { name: 'negative Content-Length', bytes: () => 'POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n', want: ['HTTP/1.1 400'] },
      {
        name: 'three pipelined requests',
        bytes: () =>
          'GET /healthCheck HTTP/1.1\r\nHost: a\r\n\r\n' +
          'GET /ping HTTP/1.1\r\nHost: a\r\n\r\n' +
          'GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n',
        want: ['HTTP/1.1 204', 'HTTP/1.1 400', 'HTTP/1.1 404'],
      },
    ];
    for (const c of cases) {
      const got = await exchange(port(), c.bytes());
      assert.deepStrictEqual(statusLines(got), c.want, `${c.name}: ${got.slice(0, 300)}`);
    }
  });

  test('a 2000 MiB body gets 413 while the client is still sending', async () => {
    const declared = 2000 * 1024 * 1024;
    const { status, written } = await new Promise((resolve, reject) => {
      const socket = net.connect({ port: config.httpInner.port, host: '127.0.0.1' });
      const chunk = Buffer.alloc(256 * 1024, 'x');
      let written = 0;
      let answer = '';
      let done = false;
      const finish = (value) => {
        if (done) return;
        done = true;
        socket.destroy();
        resolve(value);
      };
      const push = () => {
        while (!done && written < declared && socket.write(chunk)) written += chunk.length;
        if (!done) written += chunk.length;
      };
      socket.on('connect', () => {
        socket.write(`POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: ${declared}\r\n\r\n`);
        push();
      });
      socket.on('drain', push);
      socket.on('data', (d) => {
        answer += d.toString('latin1');
        const m = /^HTTP\/1\.1 (\d{3})/.exec(answer);
        if (m) finish({ status: Number(m[1]), written });
      });
      socket.on('error', (e) => (done ? null : reject(e)));
      socket.on('close', () => finish({ status: 0, written }));
    });
    assert.strictEqual(status, 413);
    assert.ok(written < declared / 10, `the client had pushed ${written} bytes before the answer`);
    assert.strictEqual(await probe(listeners()[0]), 204);
  });
});

describe('metrics under a flood of distinct labels', () => {
  test('20,000 requests with random long paths, hosts and invalid bytes', async (t) => {
    const port = config.httpInner.port;
    const rand = (n) => Array.from({ length: n }, () => String.fromCharCode(33 + Math.floor(Math.random() * 90)).replace(/[%?#]/, 'z')).join('');
    const perConnection = 400;
    const connections = 50;
    const requestsOf = (k) => {
      let out = '';
      for (let i = 0; i < perConnection; i++) {
        const last = i === perConnection - 1;
        // Raw 0xFF and NUL bytes reach the path by percent-encoding and the host as they are.
        const path = `/${rand(50 + Math.floor(Math.random() * 300))}%FF%00${k}-${i}`;
        const host = `${rand(50 + Math.floor(Math.random() * 300))}\xff\xfe`;
        out += `GET ${path} HTTP/1.1\r\nHost: ${host}\r\n${last ? 'Connection: close\r\n' : ''}\r\n`;
      }
      return Buffer.from(out, 'latin1');
    };
    const answers = await Promise.all(
      Array.from({ length: connections }, (_, k) => exchange(port, requestsOf(k), { ms: 60000 + h.kWaitMs })),
    );
    const answered = answers.reduce((n, a) => n + statusLines(a).length, 0);
    assert.strictEqual(answered, connections * perConnection);

    for (let scrape = 0; scrape < 3; scrape++) {
      const started = Date.now();
      const res = await new Promise((resolve, reject) => {
        require('node:http').get({ port, host: '127.0.0.1', path: '/metrics', agent: false, timeout: h.kWaitMs }, (r) => {
          const chunks = [];
          r.on('data', (c) => chunks.push(c));
          r.on('end', () => resolve({ status: r.statusCode, body: Buffer.concat(chunks) }));
        }).on('error', reject);
      });
      const tookMs = Date.now() - started;
      assert.strictEqual(res.status, 200);
      t.diagnostic(`scrape ${scrape}: ${res.body.length} bytes in ${tookMs} ms`);
      assert.ok(res.body.length < 4 * 1024 * 1024, `${res.body.length} bytes`);
      assert.ok(tookMs < 2000 * kSlowdown, `scraped in ${tookMs} ms`);
      // Valid UTF-8 throughout, or the decoder throws.
      const text = new TextDecoder('utf-8', { fatal: true }).decode(res.body);
      assert.ok(!text.includes('\u0000'), 'no NUL in the exposition');
      const series = h.parseMetrics(text).filter((m) => m.name === 'echo_inner_requests_total');
      assert.ok(series.length <= 1001, `${series.length} label sets`);
      assert.ok(series.some((m) => m.labels.url === 'other' && m.labels.host === 'other'));
      // The exposition escapes '"', '\\' and line ends; the values themselves are cut at 256 bytes.
      const unescape = (v) => v.replace(/\\(["\\n])/g, (_, ch) => (ch === 'n' ? '\n' : ch));
      for (const m of series) {
        for (const name of ['url', 'host']) {
          const bytes = Buffer.byteLength(unescape(m.labels[name]));
          assert.ok(bytes <= 256, `${name} of ${bytes} bytes`);
        }
      }
    }
    assert.strictEqual(await probe(listeners()[0]), 204);
  });
});

describe('profiling listener', () => {
  test('an empty host listens on IPv4 and IPv6', async () => {
    for (const host of ['127.0.0.1', '::1']) {
      const res = await h.http({ port: config.pprof.port, host, path: '/debug/pprof/' });
      assert.strictEqual(res.status, 200, host);
    }
  });
});

describe('a media server that sends endless headers', () => {
  test('the probe fails with the header cap and the check loop goes on', async (t) => {
    const endless = net.createServer((socket) => {
      socket.on('error', () => {});
      socket.write('HTTP/1.1 200 OK\r\n');
      const line = `X-Pad: ${'a'.repeat(1000)}\r\n`;
      const push = () => {
        while (!socket.destroyed && socket.write(line));
      };
      socket.on('drain', push);
      push();
    });
    await new Promise((r) => endless.listen(0, '127.0.0.1', r));
    t.after(() => endless.close());
    const port = endless.address().port;
    const r = await h.startReceiver(t);
    const c = h.proxyConfig({ receiverPort: r.port, ports: await h.freePorts(2) });
    c.sfus = [{ host: '127.0.0.1', commandGRPCPort: 50079, healthCheck: { connectionType: 'http', port } }];
    const p = h.startProxy(t, c);
    await p.ready();
    const want = `do request err: Get "http://127.0.0.1:${port}/service-info": response header block larger than 65536 bytes`;
    // Two checks in a row end with the cap's error: each ended, and the loop went on.
    await h.waitUntil(() => (p.logs().filter((e) => e.msg === want && e.level === '[WARN]').length >= 2 ? true : undefined), {
      emitter: p,
      event: 'change',
      describe: () => `fewer than two "${want}"; ${p.describe()}`,
    });
    assert.ok(p.alive());
  });
});
