'use strict';
// The callers' road for the end-to-end tests, and the calls they make and measure: the proxy
// binary between grpc-js callers and node:http2 media servers (mediaH2.js), hosts that never
// speak HTTP/2 and the grpc-js cloud (cloud.js).
//
//   const c = require('./callers');
//   const r = await c.road(t, { media: [{ '*': { bytes: 1024 } }], silent: 1 });
//   const f = await c.atOnce(h.grpcJsClient(t, r.outer), 200, path, request, { deadlineMs: 2000 });
//   c.describeFigures(f); c.failuresOf(f)             // [] when every call succeeded
//   c.callsOf(await r.metrics(), path)                 // the proxy's own count of those calls
//   const watch = c.watchCalls(r, [path]);             // the same every 100 ms, and its peak
//   const apart = c.callersApart(t);                   // callers in a process of their own
//   const conn = apart.connection(r.outer);            // one grpc-js connection there
//   await conn.paced(path, request, { perSecond: 500, durationMs: 4000, deadlineMs: 1000 });
//
// Callers apart from the test's process are for loads whose pace the test's own event loop
// (its cloud, its scrapes, its other callers) must not set, and whose event loop must not set
// the pace of a caller beside them in the test's process.

const net = require('node:net');
const { performance } = require('node:perf_hooks');
const grpc = require('@grpc/grpc-js');
const h = require('./harness');
const { startCloud } = require('./cloud');
const { startMediaH2 } = require('./mediaH2');

// The sanitizers slow the proxy several times over: there the margins stretch by kSlow.
const sanitized = process.env.DMZ_SANITIZED === '1';
const kSlow = sanitized ? 3 : 1;
const loadOnly = { skip: sanitized && 'a load: plain build only' };

const sfu = (method) => `/sfu.Sfu/${method}`;
const kKiB = 1 << 10;
const kMiB = 1 << 20;
// Longer than any test: an upstream that holds its calls.
const kNever = 600000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const identity = (b) => b;
const numbersAsN = (text) => text.replace(/\d+/g, 'N');

// A loopback host that takes TCP connections and reads them, never writing a byte: a server
// that is up by its health check and never answers. bytes() is what it has read, from
// connections that sent anything (the health check's probes send nothing).
async function silentHost(t) {
  const sockets = new Set();
  let bytes = 0;
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('data', (d) => (bytes += d.length));
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const s of sockets) s.destroy();
    return new Promise((r) => server.close(r));
  });
  return { port: server.address().port, bytes: () => bytes };
}

// A TCP relay to `port` on loopback; drop() closes every relayed connection at once, both sides:
// the caller's connection is gone, as when its process ends.
async function relay(t, port) {
  const sockets = new Set();
  const server = net.createServer((caller) => {
    const upstream = net.connect(port, '127.0.0.1');
    for (const s of [caller, upstream]) {
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => sockets.delete(s));
    }
    caller.pipe(upstream);
    upstream.pipe(caller);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const drop = () => {
    for (const s of sockets) s.destroy();
  };
  t.after(() => {
    drop();
    return new Promise((r) => server.close(r));
  });
  return { port: server.address().port, drop };
}

// The proxy with a node:http2 media server per script of `media` and `silent` silent hosts as its
// SFUs, and the grpc-js cloud (answering per `cloud`: path to a cloud.js answer) as its receiver
// and the inner road's upstream. Quiet unless `quiet` is false: at Warn it writes no line per
// call, so that the harness's reading of its output does not set the pace. Resolves { proxy,
// cloud, media, hosts, ids (the media servers', then the hosts', as registered), outer, inner,
// metrics() (the proxy's /metrics, parsed as h.parseMetrics gives it) }.
async function road(t, { media: scripts = [], silent = 0, cloud: answers = {}, quiet = true } = {}) {
  const cloud = await startCloud(t);
  for (const [p, answer] of Object.entries(answers)) cloud.setAnswer(p, answer);
  const media = await Promise.all(scripts.map((script) => startMediaH2(t, { script, noDelay: true })));
  const hosts = await Promise.all(Array.from({ length: silent }, () => silentHost(t)));
  const upstreams = [...media, ...hosts].map((x) => x.port);
  const [outer, inner, httpInner] = await h.freePorts(3);
  const config = h.proxyConfig({ receiverPort: cloud.port, ports: { grpcOuter: outer, grpcInner: inner, httpInner } });
  config.innerHealthChecker = { checkPeriod: 200, faultLimit: 1, reRegister: { isEnabled: false, frequency: 0 } };
  config.sfus = upstreams.map((port) => ({
    host: '127.0.0.1',
    commandGRPCPort: port,
    healthCheck: { connectionType: 'tcp', port },
  }));
  if (quiet) config.logging.level = 1;
  const proxy = h.startProxy(t, config);
  await Promise.all([outer, inner].map((port) => h.listening(port, proxy)));
  const ids = await Promise.all(upstreams.map((port) =>
    h.waitUntil(() => cloud.registrationOf(port), {
      describe: () => `the server on port ${port} registered; ${proxy.describe()}`,
    }).then((r) => r.ServiceID)));
  const metrics = async () => h.parseMetrics((await h.http({ port: httpInner, path: '/metrics' })).body);
  return { proxy, cloud, media, hosts, ids, outer, inner, metrics };
}

// One unary call on `client`, answered with `bytes` when it succeeds. Resolves { kind ("OK", or
// the code and message, numbers as N; grpc-js's deadline texts as one), ms (from its start),
// end (performance.now() at its end), begunAt and endedAt (Date.now() at its start and end) }.
// `call` receives grpc-js's call object.
function unary(client, p, request, { bytes, deadlineMs, call: take = () => {} } = {}) {
  const started = performance.now();
  const begunAt = Date.now();
  return new Promise((resolve) => {
    const options = deadlineMs === undefined ? {} : { deadline: Date.now() + deadlineMs };
    const call = client.makeUnaryRequest(p, identity, identity, request, new grpc.Metadata(), options, (err, res) => {
      const end = performance.now();
      const kind = err
        ? `${err.code} ${err.code === grpc.status.DEADLINE_EXCEEDED ? 'deadline' : numbersAsN(err.details)}`
        : bytes !== undefined && res.length !== bytes ? `OK with ${res.length} bytes` : 'OK';
      resolve({ kind, ms: end - started, end, begunAt, endedAt: Date.now() });
    });
    take(call);
  });
}

// `n` calls at once; their figures, `last` from the moment they were made.
async function atOnce(client, n, p, request, options) {
  const started = performance.now();
  const results = await Promise.all(Array.from({ length: n }, () => unary(client, p, request, options)));
  return figures(results, started);
}

// `rounds` rounds of `n` calls at once, each round once the one before has ended.
async function inRounds(client, rounds, n, p, request, options) {
  const started = performance.now();
  const results = [];
  for (let i = 0; i < rounds; i++) {
    results.push(...(await Promise.all(Array.from({ length: n }, () => unary(client, p, request, options)))));
  }
  return figures(results, started);
}

// Calls made at `perSecond` for `durationMs`, each on its own time whatever the others do.
async function paced(client, p, request, { perSecond, durationMs, ...options }) {
  const total = Math.round((perSecond * durationMs) / 1000);
  const started = performance.now();
  const calls = [];
  await new Promise((resolve) => {
    const timer = setInterval(() => {
      const due = Math.min(total, Math.floor(((performance.now() - started) * perSecond) / 1000));
      while (calls.length < due) calls.push(unary(client, p, request, options));
      if (calls.length >= total) {
        clearInterval(timer);
        resolve();
      }
    }, 5);
  });
  return figures(await Promise.all(calls), started);
}

// { n, ok, failures ({ kind: count }), p50, p99, max, last (ms from `started` to the last end),
// lastBegunAt, lastEndedAt (Date.now() at the last start and end) }.
function figures(results, started) {
  const ms = results.map((r) => r.ms).sort((x, y) => x - y);
  const at = (f) => ms[Math.min(ms.length - 1, Math.floor(f * ms.length))];
  const failures = {};
  for (const r of results) if (r.kind !== 'OK') failures[r.kind] = (failures[r.kind] || 0) + 1;
  return {
    n: results.length,
    ok: results.filter((r) => r.kind === 'OK').length,
    failures,
    p50: at(0.5),
    p99: at(0.99),
    max: ms.at(-1),
    last: Math.max(...results.map((r) => r.end)) - started,
    lastBegunAt: Math.max(...results.map((r) => r.begunAt)),
    lastEndedAt: Math.max(...results.map((r) => r.endedAt)),
  };
}

const describeFigures = (f) =>
  `${f.ok} of ${f.n} OK${f.ok < f.n ? ` ${JSON.stringify(f.failures)}` : ''}, p50 ${f.p50.toFixed(0)} ms, ` +
  `p99 ${f.p99.toFixed(0)} ms, last ${f.last.toFixed(0)} ms`;

// The failures of figures `f`, for an assertion that lists them.
const failuresOf = (f) => Object.entries(f.failures).map(([k, n]) => `${k} × ${n}`);

// What media server `m` has seen of path `p`: { received, answered, cancelled } and its times.
const seen = (m, p) => ({
  ...(m.counts().paths[p] || { received: 0, answered: 0, cancelled: 0 }),
  endedAt: [],
  ...(m.counts().times[p] || {}),
});

// The proxy's own count of the calls of `fullPath` ("/sfu.Sfu/StopEvent") on either listener,
// from its /metrics `series`: { started, handled, open (started less handled: the calls it still
// holds), codes ({ "DeadlineExceeded": count, ... }, of the handled ones) }.
function callsOf(series, fullPath) {
  const [, service, method] = /^\/([^/]+)\/(.+)$/.exec(fullPath);
  const of = (s, name) => s.name === name && s.labels.grpc_service === service && s.labels.grpc_method === method;
  const out = { started: 0, handled: 0, open: 0, codes: {} };
  for (const s of series) {
    if (of(s, 'grpc_server_started_total')) out.started += s.value;
    if (of(s, 'grpc_server_handled_total')) {
      out.handled += s.value;
      out.codes[s.labels.grpc_code] = (out.codes[s.labels.grpc_code] || 0) + s.value;
    }
  }
  out.open = out.started - out.handled;
  return out;
}

// The proxy's counts of the calls of each of `paths`, scraped every `everyMs` until stop():
// latest(p) and peakOpen(p) so far, and until(p, done, byAt), which resolves with the first
// counts of `p` scraped since it was asked for which done(counts) holds, with ok true, or with
// the last counts and ok false once Date.now() has passed `byAt` without them; either way with
// `at`, when they were scraped.
function watchCalls(r, paths, everyMs = 100) {
  const latest = new Map(paths.map((p) => [p, { started: 0, handled: 0, open: 0, codes: {}, at: Date.now() }]));
  const peak = new Map(paths.map((p) => [p, 0]));
  let stopped = false;
  const scrape = async () => {
    const series = await r.metrics();
    const at = Date.now();
    for (const p of paths) {
      const counts = { ...callsOf(series, p), at };
      latest.set(p, counts);
      peak.set(p, Math.max(peak.get(p), counts.open));
    }
  };
  const loop = (async () => {
    while (!stopped) {
      await Promise.all([scrape().catch(() => {}), sleep(everyMs)]);
    }
  })();
  return {
    latest: (p) => latest.get(p),
    peakOpen: (p) => peak.get(p),
    async until(p, done, byAt) {
      const since = Date.now();
      for (;;) {
        const counts = latest.get(p);
        if (counts.at >= since && done(counts)) return { ...counts, ok: true };
        if (Date.now() > byAt) {
          // One scrape past the limit tells counts that came in time from counts that never came.
          await scrape();
          const last = latest.get(p);
          return done(last) && last.at <= byAt + everyMs ? { ...last, ok: true } : { ...last, ok: false };
        }
        await sleep(everyMs / 2);
      }
    },
    stop: async () => {
      stopped = true;
      await loop;
    },
  };
}

// `n` calls without deadlines on `client`, the k-th with requests[k % requests.length]: held
// until the client closes. Returns ended(), the outcomes of those that have ended, by kind.
function hold(client, n, p, requests) {
  const ended = {};
  for (let k = 0; k < n; k++) {
    unary(client, p, requests[k % requests.length]).then((x) => (ended[x.kind] = (ended[x.kind] || 0) + 1));
  }
  return { ended: () => ({ ...ended }) };
}

// What callers apart do on one of their connections.
const kApartOps = { atOnce, inRounds, paced };

// Callers in a node process of their own, killed when `t` ends. connection(port) opens a grpc-js
// connection of its own there, connected before its first call (unless `{ connected: false }`
// follows the port: a host that never speaks HTTP/2). Its atOnce(n, p, request, options),
// inRounds(rounds, n, p, request, options) and paced(p, request, options) resolve as the
// functions of this file do, with figures made there (their wall-clock times hold here too);
// hold(n, p, requests) resolves once the calls are made, and ended() with the outcomes of every
// connection's held calls so far, by kind.
function callersApart(t) {
  const proc = h.spawnProcess(t, process.execPath, [__filename, 'apart'], { name: 'callers apart', ipc: true });
  const waiting = new Map();
  let next = 0;
  let connections = 0;
  proc.child.on('message', ({ id, result, error }) => {
    const w = waiting.get(id);
    waiting.delete(id);
    if (error) w.reject(new Error(`callers apart: ${error}`));
    else w.resolve(result);
  });
  proc.child.on('exit', () => {
    for (const w of waiting.values()) w.reject(new Error(`callers apart ended; ${proc.describe()}`));
    waiting.clear();
  });
  const ask = (op, connection, args) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    proc.child.send({ id, op, connection, args });
  });
  return {
    proc,
    ended: () => ask('ended', null, []),
    connection(port, options = {}) {
      const connection = connections++;
      // A connection that fails fails its first operation.
      ask('connect', connection, [port, options]).catch(() => {});
      const on = (op) => (...args) => ask(op, connection, args);
      return { atOnce: on('atOnce'), inRounds: on('inRounds'), paced: on('paced'), hold: on('hold') };
    },
  };
}

// The entry point of callers apart: operations from the parent, each answered when it is done.
function serveApart() {
  const clients = new Map();
  const held = [];
  process.on('message', async ({ id, op, connection, args }) => {
    try {
      let result = null;
      if (op === 'connect') {
        // Connected before its first call, so that no call's deadline runs while it connects.
        const [port, { connected = true } = {}] = args;
        const client = h.grpcJsClient(undefined, port);
        const ready = !connected ? Promise.resolve(client) : new Promise((resolve, reject) =>
          client.waitForReady(Date.now() + h.kWaitMs, (e) => (e ? reject(e) : resolve(client))));
        ready.catch(() => {});
        clients.set(connection, ready);
      } else if (op === 'hold') {
        held.push(hold(await clients.get(connection), ...args));
      } else if (op === 'ended') {
        result = {};
        for (const x of held) {
          for (const [kind, n] of Object.entries(x.ended())) result[kind] = (result[kind] || 0) + n;
        }
      } else {
        result = await kApartOps[op](await clients.get(connection), ...args);
      }
      process.send({ id, result });
    } catch (e) {
      process.send({ id, error: e.stack || String(e) });
    }
  });
  process.on('disconnect', () => process.exit(0));
}

if (require.main === module && process.argv[2] === 'apart') serveApart();

module.exports = {
  sanitized,
  kSlow,
  loadOnly,
  sfu,
  kKiB,
  kMiB,
  kNever,
  sleep,
  numbersAsN,
  silentHost,
  relay,
  road,
  unary,
  atOnce,
  inRounds,
  paced,
  figures,
  describeFigures,
  failuresOf,
  seen,
  callsOf,
  watchCalls,
  hold,
  callersApart,
};
