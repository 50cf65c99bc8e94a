'use strict';
// Which calls the reply bounds admit, through the real binary: behind the outer listener a media
// server on node's own HTTP/2 (mediaH2.js) answers every call side by side from shared buffers.
// Callers that only fake progress, that hold thousands of calls waiting, or that read slowly and
// keep the listener full must not keep room from the callers that read; callers on IPv6 are
// seen to read as IPv4 ones are; and ending many calls at once fails nobody else, upstream or
// here. Each case has its own proxy process (its peak resident memory is the process's
// high-water mark) and a bystander on a connection of its own that must notice nothing.
//
// Cost on 2 cores: about two minutes in the plain build, more while the bounds fail (a reader
// that waits takes up to its deadline). The three loads (many waiting calls ending, calls that
// end as they start, and 100,000 waiting calls) run only there: under the sanitizers they would
// measure the sanitizers.

const assert = require('node:assert');
const net = require('node:net');
const { describe, test } = require('node:test');
const grpc = require('@grpc/grpc-js');
const h = require('./harness');
const a = require('./attackers');
const { requestFor } = require('./outerPeers');
const { startCloud } = require('./cloud');
const { startMediaH2 } = require('./mediaH2');

// The sanitizers slow the proxy several times over and keep freed memory in quarantine: there
// the deadlines stretch by kSlow and the peaks are only reported.
const sanitized = process.env.DMZ_SANITIZED === '1';
const kSlow = sanitized ? 3 : 1;

const kStartEvent = '/sfu.Sfu/StartEvent';
const kStopEvent = '/sfu.Sfu/StopEvent';
const kBystanderPath = '/sfu.Sfu/ChangeMicState';
const kSettingsWindow = 0x4;  // SETTINGS_INITIAL_WINDOW_SIZE
const kBystanderBytes = 1 << 10;
// How long the proxy holds replies for a connection that takes none of them.
const kSendLimitMs = 10000;
// What a caller of the proxy's stream limit opens on one connection.
const kStreamsPerConnection = 1000;
// The bound on the proxy's peak resident memory while 100 connections keep 1,000 calls each
// waiting: the queue's 8,192 calls (about 20 KiB each), the listener's 8,192 calls in flight,
// which fresh connections start at the upstream before any of them owes (about 85 KiB each once
// their answers wait), the listener's 128 MiB of replies, and the 100,000 calls that gRPC takes
// in and the proxy refuses meanwhile. Measured: 800 to 970 MiB.
const kWaitingPeakMiB = 1000;
// The bystander's worst latency while two connections that read slowly hold the listener's room.
const kTurnLatencyMs = 500 * kSlow;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const identity = (b) => b;
const numbersAsN = (text) => text.replace(/\d+/g, 'N');
// A call's outcome by kind: grpc-js's own deadline texts (with its timings) as one.
const kindOf = (code, details) => `${code} ${code === grpc.status.DEADLINE_EXCEEDED ? 'deadline' : numbersAsN(details)}`;

// Counts of `items` by kind(item), for a report.
function tally(items, kind) {
  const out = {};
  for (const x of items) {
    const k = kind(x);
    out[k] = (out[k] || 0) + 1;
  }
  return out;
}

// The proxy, quiet (Warn: no line per call), with the node:http2 media server (answering from
// `media`, a mediaH2.js script, and the bystander's path with 1 KiB) as its one SFU and the
// grpc-js cloud as its receiver. `outerHost` is the outer listener's host. Resolves { proxy, cloud, media, outer, id } once the media server
// is registered under `id`.
async function road(t, { media: script = {}, maxUnsentBytes, outerHost = '127.0.0.1' } = {}) {
  const cloud = await startCloud(t, { keepCalls: false });
  const media = await startMediaH2(t, {
    script: { [kBystanderPath]: { bytes: kBystanderBytes }, ...script },
    maxUnsentBytes,
  });
  const [outer, inner] = await h.freePorts(2);
  const config = h.proxyConfig({ receiverPort: cloud.port, ports: { grpcOuter: outer, grpcInner: inner } });
  config.grpcOuter.host = outerHost;
  config.innerHealthChecker = { checkPeriod: 200, faultLimit: 1, reRegister: { isEnabled: false, frequency: 0 } };
  config.sfus = [
    { host: '127.0.0.1', commandGRPCPort: media.port, healthCheck: { connectionType: 'tcp', port: media.port } },
  ];
  config.logging.level = 1;
  const proxy = h.startProxy(t, config);
  await Promise.all([outer, inner].map((port) => h.listening(port, proxy)));
  const registered = await h.waitUntil(() => cloud.registrationOf(media.port), {
    describe: () => `the media server registered; ${proxy.describe()}`,
  });
  return { proxy, cloud, media, outer, id: registered.ServiceID };
}




// `n` unary calls at once on `client`, each to be answered with `bytes`. Resolves { ok, kinds
// ({ "OK" or "code message": count }, numbers as N), failures() (the kinds other than OK, for an
// assertion that lists them), ms (until the last ended) }.
async function callsAtOnce(client, n, p, request, bytes, deadlineMs) {
  const started = Date.now();
  const results = await Promise.all(
    Array.from({ length: n }, () =>
      new Promise((resolve) => {
        const options = { deadline: Date.now() + deadlineMs };
        client.makeUnaryRequest(p, identity, identity, request, new grpc.Metadata(), options, (err, res) =>
          resolve(err ? kindOf(err.code, err.details) : res.length === bytes ? 'OK' : `OK with ${res.length} bytes`),
        );
      }),
    ),
  );
  const kinds = tally(results, (x) => x);
  return {
    ok: kinds.OK || 0,
    kinds,
    ms: Date.now() - started,
    failures: () => Object.entries(kinds).filter(([k]) => k !== 'OK').map(([k, c]) => `${k} × ${c}`),
  };
}

// The bystander of road `r`: a call answered with 1 KiB every 100 ms on a connection of its own
// (see attackers.startBystander). stop() resolves with its figures, once; it stops when `t` ends
// at the latest.
function bystander(t, r, { deadlineMs = 2000 * kSlow, connections = 1 } = {}) {
  const b = a.startBystander({
    port: r.outer,
    path: kBystanderPath,
    request: requestFor(kBystanderPath, r.id),
    bytes: kBystanderBytes,
    connections,
    deadlineMs,
  });
  let result = null;
  const stop = () => (result = result || b.stop());
  t.after(stop);
  return { stop };
}

function describeBystander(b) {
  const failed = b.failedAt.length ? `, failed calls began ${b.failedAt[0]} to ${b.failedAt.at(-1)} ms in` : '';
  return `${b.ok} of ${b.calls} OK ${JSON.stringify(b.failures)}, p50 ${b.p50Ms.toFixed(0)} ms, ` +
    `worst ${b.worstMs.toFixed(0)} ms${failed}`;
}

// The failures of bystander figures `b`, for an assertion that lists them.
const bystanderFailures = (b) => Object.entries(b.failures).map(([k, n]) => `${k} × ${n}`);

// Reports the proxy's peak resident memory so far; resolves the peak in MiB.
function reportPeak(t, proxy, what) {
  const { rssMiB, peakMiB } = a.memory(proxy.pid);
  t.diagnostic(`${what}: peak RSS ${peakMiB.toFixed(0)} MiB, now ${rssMiB.toFixed(0)} MiB`);
  return peakMiB;
}

// What the media server has seen of the calls of path `p` of road `r`: { received, answered,
// cancelled }.
const pathCounts = (r, p) => r.media.counts().paths[p] || { received: 0, answered: 0, cancelled: 0 };

// That the media server's connections that carried calls stayed up, as its counts `media` tell.
function assertUpstreamUp(media) {
  assert.deepStrictEqual(
    {
      closed: media.sessionsClosed,
      errors: media.sessionErrors,
      goawaysSent: media.goawaysSent,
      goawaysReceived: media.goawaysReceived,
    },
    { closed: 0, errors: {}, goawaysSent: {}, goawaysReceived: {} },
    'the media server connections that carry calls stay up',
  );
}

// What the media server saw, in short.
function describeMedia(c) {
  return `received ${c.received}, answered ${c.answered}, cancelled ${c.cancelled}, by path ` +
    `${JSON.stringify(c.paths).replace(/"\/sfu\.Sfu\//g, '"')}, resets ` +
    `${JSON.stringify(c.resets)}, sessions ${c.sessions} (closed ${c.sessionsClosed}, errors ` +
    `${JSON.stringify(c.sessionErrors)}, GOAWAY sent ${JSON.stringify(c.goawaysSent)} received ` +
    `${JSON.stringify(c.goawaysReceived)}, frame errors ${JSON.stringify(c.frameErrors)}), probes ${c.probes} ` +
    `(errors ${JSON.stringify(c.probeErrors)}), ` +
    `${c.errorTexts.length ? `first errors ${JSON.stringify(c.errorTexts)}, ` : ''}` +
    `most unsent ${c.unsentMostMiB.toFixed(0)} MiB, most waiting ${c.waitedMost}`;
}

// How the streams `ids` of `raw` (decodesHeaders set) stand: { "code message" | "rst N" |
// "closed" | "open": count }, numbers in messages as N; and why decoding stopped, if it did.
function streamKinds(raw, ids) {
  const kinds = tally(ids, (id) => numbersAsN(raw.statusOf(id) || 'open'));
  if (raw.headerError) kinds[`headers not decoded: ${raw.headerError}`] = 1;
  return kinds;
}

// Opens, every `everyMs`, the window of each stream of `ids` on `raw` that has taken what it had,
// by `step` bytes: a caller that takes its answers side by side and slowly. Returns { stop }.
function takeSlowly(raw, ids, { step = 16 << 10, everyMs = 100 } = {}) {
  const opened = new Map(ids.map((id) => [id, 0]));
  const timer = setInterval(() => {
    if (raw.closed) return;
    for (const id of ids) {
      if (raw.ended.has(id)) continue;
      if ((raw.received.get(id) || 0) >= opened.get(id)) {
        raw.open(id, step);
        opened.set(id, opened.get(id) + step);
      }
    }
  }, everyMs);
  return { stop: () => clearInterval(timer) };
}

// A raw HTTP/2 connection to the outer listener whose streams have a window of 0 and whose
// header lists are decoded, closed when `t` ends.
async function rawCaller(t, r, { host } = {}) {
  const raw = await rawCallerOn(r, { host });
  t.after(() => raw.close());
  return raw;
}

async function rawCallerOn(r, { host } = {}) {
  const raw = await a.RawH2.connect(r.outer, [[kSettingsWindow, 0]], { host });
  raw.decodesHeaders = true;
  return raw;
}

// A connection to the outer listener with a window of 0 that keeps `held` calls of `path`
// without a deadline and `waiting` calls with the grpc-timeout `timeout` open, each that ends
// replaced at once, on a new connection once the proxy has sent the current one away; it reads
// no answer. describe() reports its calls by how they ended. Closed when `t` ends.
class Hoarder {
  constructor(t, r, { path, held, waiting, timeout }) {
    this.r = r;
    this.path = path;
    this.body = requestFor(path, r.id);
    this.wanted = { held, waiting };
    this.headers = { held: [], waiting: [['grpc-timeout', timeout]] };
    this.raws = [];
    this.kinds = new Map();  // by connection, by stream: 'held' or 'waiting'
    this.opened = 0;
    this.connecting = null;
    this.timer = setInterval(() => {
      if (this.raw && (this.raw.goaway || this.raw.closed)) this.reconnect().catch(() => {});
    }, 50);
    t.after(() => this.close());
  }

  async start() {
    await this.reconnect();
  }

  reconnect() {
    if (!this.connecting) {
      this.connecting = rawCallerOn(this.r).finally(() => (this.connecting = null)).then((raw) => {
        this.raws.push(raw);
        this.kinds.set(raw, new Map());
        this.raw = raw;
        if (this.closed) raw.close();
        raw.onStreamEnd = (id) => {
          const kind = this.kinds.get(raw).get(id);
          if (kind && raw === this.raw && !raw.goaway) this.open(raw, kind, 1);
        };
        for (const kind of ['held', 'waiting']) this.open(raw, kind, this.wanted[kind]);
      });
    }
    return this.connecting;
  }

  open(raw, kind, n) {
    if (this.closed) return;
    for (const id of raw.openStreams(n, this.path, { body: this.body, headers: this.headers[kind] })) {
      this.kinds.get(raw).set(id, kind);
    }
    this.opened += n;
  }

  // The calls that have ended.
  ended() {
    return this.raws.reduce((n, raw) => n + [...this.kinds.get(raw).keys()].filter((id) => raw.ended.has(id)).length, 0);
  }

  describe() {
    const calls = this.raws.flatMap((raw) =>
      [...this.kinds.get(raw)].map(([id, kind]) => `${kind}: ${numbersAsN(raw.statusOf(id) || 'open')}`));
    return `${this.raws.length} connection(s), ${this.opened} calls ${JSON.stringify(tally(calls, (x) => x))}`;
  }

  close() {
    this.closed = true;
    clearInterval(this.timer);
    for (const raw of this.raws) raw.close();
  }
}

// Resolves whether ::1 takes connections on this machine.
function hasIPv6Loopback() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(0, '::1', () => s.close(() => resolve(true)));
  });
}

describe('the reply bounds admit the callers that read', { concurrency: false }, () => {
  // Two connections that take nothing keep their room by drawing acknowledgements out of the
  // proxy: 2,000 empty SETTINGS frames every 200 ms, whose ACKs the caller's system acknowledges
  // (18 KB a burst, more than a connection must take to count as reading). Each holds answers of
  // 4 MiB less 1 KiB, enough to fill its room, the two the listener's. A reader's calls must get
  // room all the same, and the fakers' calls end ResourceExhausted, paying for the reader or at
  // the send limit.
  test('connections that fake progress with SETTINGS frames keep no room from a reader', async (t) => {
    const big = (4 << 20) - 1024;
    const small = 1 << 20;
    const r = await road(t, { media: { [kStopEvent]: { bytes: big }, [kStartEvent]: { bytes: small } } });
    const by = bystander(t, r);
    const started = Date.now();
    const fakers = await Promise.all([rawCaller(t, r), rawCaller(t, r)]);
    const ids = fakers.map((raw) => raw.openStreams(20, kStopEvent, { body: requestFor(kStopEvent, r.id) }));
    const bursts = setInterval(() => fakers.forEach((raw) => raw.closed || raw.sendSettings(2000)), 200);
    t.after(() => clearInterval(bursts));
    // Every answer the two rooms admit has been read from the media server (or 10 s).
    const filled = await h.settles(() => pathCounts(r, kStopEvent).answered >= 32, 10000 * kSlow);
    t.diagnostic(`fakers' room ${filled ? 'filled' : 'not filled'} after ${Date.now() - started} ms: ` +
      `${pathCounts(r, kStopEvent).answered} of their answers read`);

    const request = requestFor(kStartEvent, r.id);
    const fresh = await callsAtOnce(h.grpcJsClient(t, r.outer), 20, kStartEvent, request, small, 15000 * kSlow);
    t.diagnostic(`reader: ${JSON.stringify(fresh.kinds)} in ${fresh.ms} ms`);
    const allEnded = () => fakers.every((raw, i) => ids[i].every((id) => raw.statusOf(id) !== null));
    const ended = await h.settles(allEnded, Math.max(0, started + (kSendLimitMs + 10000) * kSlow - Date.now()));
    clearInterval(bursts);
    fakers.forEach((raw, i) =>
      t.diagnostic(`faker ${i + 1}: ${raw.settingsAcks} SETTINGS ACKs drawn, calls ` +
        `${JSON.stringify(streamKinds(raw, ids[i]))}${raw.goaway ? ', GOAWAY' : ''}${raw.closed ? ', closed' : ''}`),
    );
    t.diagnostic(`fakers' calls ${ended ? 'all ended' : 'not all ended'} after ${Date.now() - started} ms`);
    const b = await by.stop();
    t.diagnostic(`bystander: ${describeBystander(b)}`);
    t.diagnostic(`media: ${describeMedia(r.media.counts())}`);
    reportPeak(t, r.proxy, 'faked progress');

    assert.deepStrictEqual(fresh.failures(), []);
    const living = fakers.flatMap((raw, i) => ids[i].map((id) => raw.statusOf(id) || 'open'))
      .filter((s) => !s.startsWith('8 '));
    assert.deepStrictEqual(tally(living, numbersAsN), {}, 'every faker call ends ResourceExhausted');
    assert.deepStrictEqual(bystanderFailures(b), []);
  });

  // Callers on IPv6 and on IPv4 of a listener on every address each take 16 answers of 2 MiB side
  // by side, opening each stream's window by 16 KiB every 100 ms once it has taken what it had:
  // no answer is whole before 12.8 s, past the send limit, but both connections take bytes all
  // along, and so pay nothing.
  test('callers on IPv6 and IPv4 that take answers side by side and slowly pay nothing', async (t) => {
    if (!(await hasIPv6Loopback())) {
      t.skip('::1 is not available');
      return;
    }
    const bytes = 2 << 20;
    const r = await road(t, { media: { [kStopEvent]: { bytes } }, outerHost: '' });
    const by = bystander(t, r);
    const callers = await Promise.all([rawCaller(t, r, { host: '::1' }), rawCaller(t, r, { host: '127.0.0.1' })]);
    const names = ['[::1]', '127.0.0.1'];
    const started = Date.now();
    const ids = callers.map((raw) => {
      raw.returnsWindow = true;
      return raw.openStreams(16, kStopEvent, { body: requestFor(kStopEvent, r.id) });
    });
    const takers = callers.map((raw, i) => takeSlowly(raw, ids[i]));
    const firstWhole = [null, null];
    const whole = bytes + 5;
    await h.settles(() => {
      callers.forEach((raw, i) => {
        if (firstWhole[i] === null && ids[i].some((id) => raw.received.get(id) === whole)) {
          firstWhole[i] = Date.now() - started;
        }
      });
      return callers.every((raw, i) => raw.closed || ids[i].every((id) => raw.ended.has(id)));
    }, 60000 * kSlow);
    takers.forEach((x) => x.stop());
    const short = [];
    callers.forEach((raw, i) => {
      const kinds = streamKinds(raw, ids[i]);
      const done = ids[i].filter((id) => raw.received.get(id) === whole && raw.statusOf(id) === '0').length;
      t.diagnostic(`${names[i]}: ${done} of 16 whole, the first after ${firstWhole[i]} ms; ` +
        `calls ${JSON.stringify(kinds)}; ` +
        `bytes taken ${ids[i].reduce((n, id) => n + (raw.received.get(id) || 0), 0)}`);
      for (const id of ids[i]) {
        if (raw.received.get(id) !== whole || raw.statusOf(id) !== '0') {
          short.push(`${names[i]} ${id}: ${raw.received.get(id) || 0} bytes, ${raw.statusOf(id) || 'open'}`);
        }
      }
    });
    t.diagnostic(`all ended after ${Date.now() - started} ms`);
    const b = await by.stop();
    t.diagnostic(`bystander: ${describeBystander(b)}`);
    t.diagnostic(`media: ${describeMedia(r.media.counts())}`);
    reportPeak(t, r.proxy, 'IPv6 and IPv4 side by side');

    assert.deepStrictEqual(short, []);
    assert.deepStrictEqual(bystanderFailures(b), []);
  });

  // Two connections keep the listener full with 30 unread answers of 3 MiB each (no deadline) and
  // 970 calls each waiting with a deadline of 1 s, every call replaced as it ends: about 2,000
  // calls end each second, for 15 s, each one an upstream call cancelled. A reader takes 20
  // answers of 1 MiB every 5 s, the bystander calls all along, and the media server's connections
  // that carry calls stay up.
  const loadOnly = { skip: sanitized && 'a load: plain build only' };
  test('thousands of waiting calls ending each second fail nobody else', loadOnly, async (t) => {
    const small = 1 << 20;
    const r = await road(t, {
      media: { [kStopEvent]: { bytes: 3 << 20 }, [kStartEvent]: { bytes: small } },
    });
    const by = bystander(t, r);
    const started = Date.now();
    const hoarders = Array.from({ length: 2 }, () =>
      new Hoarder(t, r, { path: kStopEvent, held: 30, waiting: kStreamsPerConnection - 30, timeout: '1S' }));
    await Promise.all(hoarders.map((x) => x.start()));
    await h.settles(() => pathCounts(r, kStopEvent).received >= 2 * kStreamsPerConnection, 10000);
    const loaded = Date.now();
    const client = h.grpcJsClient(t, r.outer);
    const rounds = [];
    for (let round = 0; round < 3; round++) {
      await sleep(Math.max(0, loaded + 5000 * round - Date.now()));
      const outcomes = await callsAtOnce(client, 20, kStartEvent, requestFor(kStartEvent, r.id), small, 30000);
      rounds.push(outcomes);
      t.diagnostic(`round ${round + 1}: ${JSON.stringify(outcomes.kinds)} in ${outcomes.ms} ms`);
    }
    await sleep(Math.max(0, loaded + 15000 - Date.now()));
    const b = await by.stop();
    // What the media server saw while the test ran, before the hoarders go.
    const media = r.media.counts();
    const seconds = (Date.now() - started) / 1000;
    const hoarderEnded = hoarders.reduce((n, x) => n + x.ended(), 0);
    const described = hoarders.map((x) => x.describe());
    for (const x of hoarders) x.close();
    t.diagnostic(`${seconds.toFixed(1)} s, hoarders' calls ended ${hoarderEnded} ` +
      `(${(hoarderEnded / seconds).toFixed(0)}/s): ` +
      `${described.join('; ')}`);
    t.diagnostic(`bystander: ${describeBystander(b)}`);
    t.diagnostic(`media: ${describeMedia(media)}`);
    reportPeak(t, r.proxy, 'waiting calls ending');

    // Only their own deadlines may end the reader's and the bystander's calls.
    const lost = (failures) => failures.filter((f) => !f.startsWith(`${grpc.status.DEADLINE_EXCEEDED} `));
    assert.deepStrictEqual(rounds.flatMap((x, i) => lost(x.failures()).map((f) => `round ${i + 1}: ${f}`)), []);
    assert.deepStrictEqual(lost(bystanderFailures(b)), []);
    assertUpstreamUp(media);
  });

  // Calls that end as their upstream calls start: deadlines of 1 to 15 ms, and calls that their
  // caller cancels within a few ms of sending them. An upstream call that ends before its stream
  // has been written must not reset that stream: node's HTTP/2, like the protocol, closes the
  // whole connection for a reset of a stream it has never seen, and every call on it fails.
  test('calls that end as they start upstream leave the upstream connections up', loadOnly, async (t) => {
    const r = await road(t, { media: { [kStopEvent]: { bytes: 100, delayMs: 20 } } });
    const by = bystander(t, r);
    const client = h.grpcJsClient(t, r.outer);
    const request = requestFor(kStopEvent, r.id);
    const until = Date.now() + 10000;
    const ended = {};
    let calls = 0;
    while (Date.now() < until) {
      await Promise.all(Array.from({ length: 200 }, (_, i) => new Promise((resolve) => {
        const options = { deadline: Date.now() + 1 + (i % 15) };
        const call = client.makeUnaryRequest(kStopEvent, identity, identity, request, new grpc.Metadata(), options,
          (err) => {
            const kind = err ? grpc.status[err.code] : 'OK';
            ended[kind] = (ended[kind] || 0) + 1;
            resolve();
          });
        if (i % 2) setTimeout(() => call.cancel(), i % 5);
      })));
      calls += 200;
    }
    const b = await by.stop();
    const media = r.media.counts();
    t.diagnostic(`${calls} calls ${JSON.stringify(ended)}`);
    t.diagnostic(`bystander: ${describeBystander(b)}`);
    t.diagnostic(`media: ${describeMedia(media)}`);
    assert.deepStrictEqual(bystanderFailures(b), []);
    assertUpstreamUp(media);
  });

  // 100 connections each open 1,000 calls without deadlines, answered with 1 MiB that nobody
  // reads (the media server writes every answer, so each waiting call may fill its upstream
  // stream's window). What waits is bounded: the proxy's peak stays under kWaitingPeakMiB, the
  // calls past the bound are refused ResourceExhausted, and the bystander is served. The 100
  // connections run in a process of their own: opening and watching 100,000 streams takes
  // seconds of a core, which the bystander's thread and the media server must not wait for.
  test('100,000 waiting calls without deadlines cost a bounded peak', loadOnly, async (t) => {
    const r = await road(t, { media: { [kStopEvent]: { bytes: 1 << 20 } }, maxUnsentBytes: 2 ** 40 });
    const by = bystander(t, r);
    const flood = a.startRawCallers({
      port: r.outer,
      connections: 100,
      streams: kStreamsPerConnection,
      path: kStopEvent,
      body: requestFor(kStopEvent, r.id),
    });
    t.after(() => flood.close());
    const started = Date.now();
    const opened = await flood.opened;
    // Until the media server has had every call, or has had no more for 3 s, or 25 s in all.
    let last = -1;
    let lastAt = Date.now();
    await h.settles(() => {
      const c = r.media.counts();
      if (c.received !== last) {
        last = c.received;
        lastAt = Date.now();
      }
      return c.received >= 100 * kStreamsPerConnection || Date.now() - lastAt > 3000;
    }, Math.max(0, started + 25000 - Date.now()));
    const b = await by.stop();
    const { kinds, closed, sentAway } = await flood.report();
    flood.close();
    t.diagnostic(`opened in ${opened} ms, ${Date.now() - started} ms in all; calls ${JSON.stringify(kinds)}; ` +
      `connections closed ${closed}, sent away ${sentAway}`);
    t.diagnostic(`bystander: ${describeBystander(b)}`);
    t.diagnostic(`media: ${describeMedia(r.media.counts())}`);
    const peak = reportPeak(t, r.proxy, '100,000 waiting calls');

    assert.ok(peak < kWaitingPeakMiB, `peak RSS ${peak.toFixed(0)} MiB, bound ${kWaitingPeakMiB} MiB`);
    const others = Object.keys(kinds).filter((k) => k !== 'open' && !k.startsWith('8 '));
    assert.deepStrictEqual(others, [], 'calls end only ResourceExhausted');
    // While the proxy takes in the 100,000 streams, and again when the send limit ends thousands of
    // them at once, the cores (of the proxy, the media server and the callers alike, two on a small
    // machine) are the margin: the bystander's answers come on the upstream connections behind the
    // first window of each of the flood's answers in flight (128 MiB at 8,192), so that a call of
    // it may miss its deadline then, and fail no other way, and most of its calls are served.
    const lost = Object.keys(b.failures).filter((k) => !k.startsWith(`${grpc.status.DEADLINE_EXCEEDED} `));
    assert.deepStrictEqual(lost, [], 'the bystander\'s calls fail only by their deadlines');
    assert.ok(b.ok * 2 >= b.calls, `the bystander is served: ${b.ok} of ${b.calls} calls`);
  });

  // Two connections take many answers of 4 MiB less 1 KiB slowly (16 KiB a stream every 100 ms,
  // so that none is whole within 25 s): they read, so they never pay, and their answers fill the
  // listener's room to less than one answer's reserve for longer than the test.
  // Bystanders on three other connections each call every 100 ms, answered with 1 KiB: the
  // listener serves connections by turns, so each call waits at most a turn.
  test('connections that read slowly hold no room from other connections for long', async (t) => {
    const r = await road(t, { media: { [kStopEvent]: { bytes: (4 << 20) - 1024 } } });
    const hoarders = await Promise.all([rawCaller(t, r), rawCaller(t, r)]);
    const ids = hoarders.map((raw) => {
      raw.returnsWindow = true;
      return raw.openStreams(100, kStopEvent, { body: requestFor(kStopEvent, r.id) });
    });
    const takers = hoarders.map((raw, i) => takeSlowly(raw, ids[i]));
    t.after(() => takers.forEach((x) => x.stop()));
    const started = Date.now();
    // Both rooms full: their answers in reading and held fill the listener's 128 MiB.
    await h.settles(() => pathCounts(r, kStopEvent).answered >= 32, 10000 * kSlow);
    const by = bystander(t, r, { connections: 3, deadlineMs: 5000 * kSlow });
    await sleep(12000);
    const b = await by.stop();
    takers.forEach((x) => x.stop());
    hoarders.forEach((raw, i) => {
      const taken = ids[i].reduce((n, id) => n + (raw.received.get(id) || 0), 0);
      t.diagnostic(`hoarder ${i + 1}: ${(taken / (1 << 20)).toFixed(0)} MiB taken in ${Date.now() - started} ms, ` +
        `calls ${JSON.stringify(streamKinds(raw, ids[i]))}`);
    });
    const q = (f) => b.latencies[Math.min(b.latencies.length - 1, Math.floor(f * b.latencies.length))] || NaN;
    t.diagnostic(`bystanders: ${describeBystander(b)}, p90 ${q(0.9).toFixed(0)} ms, p99 ${q(0.99).toFixed(0)} ms`);
    t.diagnostic(`media: ${describeMedia(r.media.counts())}`);
    reportPeak(t, r.proxy, 'slow readers');

    assert.deepStrictEqual(bystanderFailures(b), []);
    assert.ok(b.worstMs < kTurnLatencyMs, `bystanders' worst latency ${b.worstMs.toFixed(0)} ms, aim ${kTurnLatencyMs} ms`);
  });
});
