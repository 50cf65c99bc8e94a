'use strict';
// The reply bounds push back before they fail anyone, through the real binary: behind the outer
// listener a grpc-js media server answers many calls side by side, so the frames of many large
// answers reach the proxy interleaved; behind the inner listener, the grpc-js cloud. Every call
// of a caller that reads succeeds, however many answers it has in flight; a caller that never
// reads loses only its own calls; and the proxy's peak resident memory stays within each
// case's bound. Each case that bounds the peak has a proxy process of its own, since the peak
// is the process's high-water mark.
//
// Cost on 2 cores: about two minutes, most of it the two 20 s loads and the 10 s that the replies
// of callers who take none are held.

const assert = require('node:assert');
const { describe, test } = require('node:test');
const grpc = require('@grpc/grpc-js');
const h = require('./harness');
const a = require('./attackers');
const { messageOfSize, requestFor } = require('./outerPeers');
const { startCloud } = require('./cloud');
const { startMediaJs } = require('./mediaJs');
const { callLoad } = require('./callLoad');

// The sanitizers keep freed memory in quarantine and double what is live, so there the peaks
// are only reported.
const sanitized = process.env.DMZ_SANITIZED === '1';

const kStartEvent = '/sfu.Sfu/StartEvent';
const kStopEvent = '/sfu.Sfu/StopEvent';
const kGetUserByID = '/proto.ApiClients/GetUserByID';
// How long the proxy holds replies for a connection that takes none of them.
const kSendLimitMs = 10000;

const sizeText = (bytes) => (bytes >= 1 << 20 ? `${bytes >> 20} MiB` : `${bytes >> 10} KiB`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const identity = (b) => b;

// The proxy with the grpc-js media server (answering from `media`, a mediaJs.js script) as its one
// SFU, and the grpc-js cloud (answering from `cloud`: path to a cloud.js answer) as its receiver and
// the inner road's upstream. Resolves { proxy, cloud, media, outer, inner, id } once the media
// server is registered under `id`.
// With `quiet`, the proxy logs at Warn: it writes no line per call, so that the harness's reading of
// its output does not set the pace (the inner road's result line of a 16 KiB answer is 82 KB).
async function road(t, { media: script = {}, cloud: answers = {}, maxUnsentBytes, quiet = false } = {}) {
  const cloud = await startCloud(t, { keepCalls: false });
  for (const [p, answer] of Object.entries(answers)) cloud.setAnswer(p, answer);
  const media = await startMediaJs(t, { script, maxUnsentBytes });
  const [outer, inner] = await h.freePorts(2);
  const config = h.proxyConfig({ receiverPort: cloud.port, ports: { grpcOuter: outer, grpcInner: inner } });
  config.innerHealthChecker = { checkPeriod: 200, faultLimit: 1, reRegister: { isEnabled: false, frequency: 0 } };
  config.sfus = [
    { host: '127.0.0.1', commandGRPCPort: media.port, healthCheck: { connectionType: 'tcp', port: media.port } },
  ];
  if (quiet) config.logging.level = 1;
  const proxy = h.startProxy(t, config);
  if (quiet) {
    await Promise.all([outer, inner].map((port) => h.listening(port, proxy)));
  } else {
    await proxy.ready();
  }
  const registered = await h.waitUntil(() => cloud.registrationOf(media.port), {
    describe: () => `the media server registered; ${proxy.describe()}`,
  });
  return { proxy, cloud, media, outer, inner, id: registered.ServiceID };
}



// One unary call on `client`; resolves { code, details, bytes (of the answer) }.
function unary(client, p, request, deadlineMs) {
  return new Promise((resolve) => {
    const options = { deadline: Date.now() + deadlineMs };
    client.makeUnaryRequest(p, identity, identity, request, new grpc.Metadata(), options, (err, res) =>
      resolve(err ? { code: err.code, details: err.details } : { code: 0, details: '', bytes: res.length }),
    );
  });
}

// Outcomes of calls that should each be answered with `bytes`, by kind: "OK", or the code and the
// message with its numbers as N.
class Outcomes {
  constructor(bytes) {
    this.bytes = bytes;
    this.ok = 0;
    this.failed = 0;
    this.kinds = {};
  }

  add(r) {
    const good = r.code === 0 && r.bytes === this.bytes;
    const kind = good ? 'OK' : r.code === 0 ? `OK with ${r.bytes} bytes` : `${r.code} ${r.details.replace(/\d+/g, 'N')}`;
    this.kinds[kind] = (this.kinds[kind] || 0) + 1;
    if (good) this.ok++;
    else this.failed++;
  }

  describe() {
    return `${this.ok} OK, ${this.failed} failed ${JSON.stringify(this.kinds)}`;
  }

  // The kinds of failure, for an assertion that lists them.
  failures() {
    return Object.entries(this.kinds).filter(([k]) => k !== 'OK').map(([k, n]) => `${k} × ${n}`);
  }
}

// `n` calls at once on `client`, each to be answered with `bytes`.
async function callsAtOnce(client, n, p, request, bytes, deadlineMs) {
  const outcomes = new Outcomes(bytes);
  await Promise.all(Array.from({ length: n }, () => unary(client, p, request, deadlineMs).then((r) => outcomes.add(r))));
  return outcomes;
}

// Reports the proxy's peak resident memory so far; check() asserts that it is under `bound`.
function peakOf(t, proxy, what, bound) {
  const { rssMiB, peakMiB } = a.memory(proxy.pid);
  t.diagnostic(`${what}: peak RSS ${peakMiB.toFixed(0)} MiB (bound ${bound}), now ${rssMiB.toFixed(0)} MiB`);
  return {
    check: () => {
      if (!sanitized) assert.ok(peakMiB < bound, `${what}: peak RSS ${peakMiB.toFixed(0)} MiB, bound ${bound} MiB`);
    },
  };
}


// The road with five connections that keep 30 unread answers of 3 MiB open, each that ends
// replaced at once, so that the listener stays full; readers are answered with `small` bytes.
// Resolves once the 150 calls have reached the media server (or after 10 s).
async function keepingUnread(t, { small = 1 << 20 } = {}) {
  const r = await road(t, { media: { [kStopEvent]: { bytes: 3 << 20 }, [kStartEvent]: { bytes: small } } });
  const attackers = Array.from({ length: 5 }, () => new a.UnreadCalls(t, r.outer));
  for (const x of attackers) x.keep(30, kStopEvent, requestFor(kStopEvent, r.id));
  await h.settles(() => r.media.counts().received >= 150, 10000);
  return { r, attackers, small };
}

// Every call of callers that never read is still held open, or has ended with ResourceExhausted
// (any message) or a reset of its stream (UnreadCalls records "rst CODE"), or Unavailable: the
// grpc-js media server (nghttp2) ends a connection that resets more than about 1,000 streams in
// a burst, as the proxy does when the waiting calls of several such callers end at once, and
// the calls still on it fail. Nothing else.
function assertOnlyExhausted(attackers) {
  const others = attackers
    .flatMap((x) => x.streams)
    .filter((x) => x.status && !['8', '14'].includes(x.status['grpc-status']) && !x.status['grpc-status'].startsWith('rst '))
    .map((x) => `${x.status['grpc-status']} ${decodeURIComponent(x.status['grpc-message'] || '')}`);
  assert.deepStrictEqual([...new Set(others)], []);
}

describe('replies push back before they fail a caller', { concurrency: false }, () => {
  test('one connection that reads takes 1,000 answers of 256 KiB at once', async (t) => {
    const bytes = 256 << 10;
    const r = await road(t, { media: { [kStartEvent]: { bytes } } });
    const started = Date.now();
    const outcomes = await callsAtOnce(h.grpcJsClient(t, r.outer), 1000, kStartEvent, requestFor(kStartEvent, r.id), bytes, 60000);
    t.diagnostic(`${outcomes.describe()} in ${Date.now() - started} ms; media ${JSON.stringify(r.media.counts())}`);
    const peak = peakOf(t, r.proxy, '1,000 answers of 256 KiB', 300);
    assert.deepStrictEqual(outcomes.failures(), []);
    peak.check();
  });

  // Each connection asks for 1,000 answers and reads none; meanwhile a new caller's calls,
  // answered with 1 MiB, succeed. The media server holds back answers of 3 MiB (it writes at most
  // 512 MiB at once); it writes every answer of 64 KiB at once, so that each call waiting for
  // room fills its stream's window.
  const unread = [
    { connections: 1, bytes: 3 << 20, bound: 300 },
    { connections: 4, bytes: 3 << 20, bound: 600 },
    { connections: 4, bytes: 64 << 10, maxUnsentBytes: 2 ** 30, bound: 400 },
  ];
  for (const c of unread) {
    test(`${c.connections} connection(s) that never read, 1,000 answers of ${sizeText(c.bytes)} each`, async (t) => {
      const small = 1 << 20;
      const r = await road(t, {
        media: { [kStopEvent]: { bytes: c.bytes }, [kStartEvent]: { bytes: small } },
        maxUnsentBytes: c.maxUnsentBytes,
      });
      const started = Date.now();
      const attackers = Array.from({ length: c.connections }, () => new a.UnreadCalls(t, r.outer));
      for (const x of attackers) x.call(1000, kStopEvent, requestFor(kStopEvent, r.id));
      const calls = 1000 * c.connections;
      // The fresh caller comes once every attacking call has reached the media server (or 10 s).
      await h.settles(() => r.media.counts().received >= calls, 10000);
      const fresh = await callsAtOnce(h.grpcJsClient(t, r.outer), 20, kStartEvent, requestFor(kStartEvent, r.id), small, 30000);
      t.diagnostic(`fresh caller after ${Date.now() - started} ms: ${fresh.describe()}`);
      const ended = await h.settles(() => attackers.every((x) => x.streams.every((s) => s.status)), kSendLimitMs + 20000);
      t.diagnostic(`attackers ${ended ? 'all ended' : 'not all ended'} after ${Date.now() - started} ms: ` +
        `${attackers.map((x) => x.describe()).join('; ')}; media ${JSON.stringify(r.media.counts())}`);
      const peak = peakOf(t, r.proxy, `${c.connections} connection(s) not reading`, c.bound);
      assert.deepStrictEqual(fresh.failures(), []);
      assertOnlyExhausted(attackers);
      peak.check();
    });
  }

  test('five connections keep 30 unread answers of 3 MiB open; a reader gets its answers meanwhile', async (t) => {
    const { r, attackers, small } = await keepingUnread(t);
    const started = Date.now();
    const client = h.grpcJsClient(t, r.outer);
    const rounds = [];
    for (let round = 0; round < 3; round++) {
      const at = Date.now();
      const outcomes = await callsAtOnce(client, 20, kStartEvent, requestFor(kStartEvent, r.id), small, 30000);
      rounds.push(outcomes);
      t.diagnostic(`round ${round + 1}: ${outcomes.describe()} in ${Date.now() - at} ms; held ` +
        `${attackers.map((x) => x.held()).join(', ')}`);
    }
    for (const x of attackers) x.close();
    t.diagnostic(`${Date.now() - started} ms; attackers: ${attackers.map((x) => x.describe()).join('; ')}`);
    const peak = peakOf(t, r.proxy, 'five connections keeping unread answers', 600);
    assert.deepStrictEqual(rounds.flatMap((x, i) => x.failures().map((f) => `round ${i + 1}: ${f}`)), []);
    assertOnlyExhausted(attackers);
    peak.check();
  });

  // A caller on a raw HTTP/2 connection takes its 20 answers of 1 MiB side by side, opening each
  // stream's window by 16 KiB once it has taken what it had, every 100 ms: an answer comes whole
  // only after several seconds, long after the pay limit, but its connection takes bytes all
  // along. Five connections keep 30 unread answers of 3 MiB open meanwhile, so that the listener
  // stays full and those that take nothing pay. The slow caller pays nothing, also when its
  // connection carries 20 calls a second that the proxy answers itself (they name no server)
  // while it takes 16 answers of 2 MiB, each whole only after 12 s, past its connection's 10 s.
  const sideBySide = [
    { answers: 20, small: 1 << 20, bare: 0, beside: '' },
    { answers: 16, small: 2 << 20, bare: 2, beside: ', beside 20 calls a second that the proxy answers itself' },
  ];
  for (const { answers, bare, beside, ...fixture } of sideBySide) {
  test(`a caller that takes its answers side by side and slowly pays nothing for those that take none${beside}`, async (t) => {
    const { r, attackers, small } = await keepingUnread(t, fixture);
    const raw = await a.RawH2.connect(r.outer, [[0x4, 0]]);
    t.after(() => raw.close());
    raw.returnsWindow = true;
    const ids = raw.openStreams(answers, kStartEvent, { body: requestFor(kStartEvent, r.id) });
    const step = 16 << 10;
    const opened = new Map(ids.map((id) => [id, 0]));
    const started = Date.now();
    let firstWhole = null;
    const bareIds = [];
    while (!raw.closed && Date.now() - started < 60000) {
      bareIds.push(...raw.openStreams(bare, kStartEvent, { body: requestFor(kStartEvent, 'no-such-server') }));
      const open = ids.filter((id) => !raw.ended.has(id));
      if (open.length < ids.length && firstWhole === null) firstWhole = Date.now() - started;
      if (!open.length) break;
      for (const id of open) {
        if ((raw.received.get(id) || 0) >= opened.get(id)) {
          raw.open(id, step);
          opened.set(id, opened.get(id) + step);
        }
      }
      await sleep(100);
    }
    for (const x of attackers) x.close();
    const whole = small + 5;
    const short = ids.filter((id) => raw.received.get(id) !== whole).map((id) => `${id}: ${raw.received.get(id) || 0}`);
    t.diagnostic(`the slow caller: ${ids.length - short.length} of ${ids.length} answers whole, the first after ` +
      `${firstWhole} ms, all in ${Date.now() - started} ms; ${bareIds.length} calls answered by the proxy; ` +
      `attackers: ${attackers.map((x) => x.describe()).join('; ')}`);
    assert.deepStrictEqual(short, []);
    assertOnlyExhausted(attackers);
  });
  }

  // One process, 20 connections, 500 calls in flight on each, every call that ends replaced at
  // once, for 20 s. The 10,000 calls in flight cost the proxy about 450 MiB with empty answers
  // (gRPC's own state of each call and its upstream call, about 30 KiB), and their answers up to
  // 128 MiB held for the listener and 16 KiB each in their streams' windows besides. Every call
  // must end within 40 s of its connection's start, when the proxy closes the connection (10 s of
  // age, 30 s of grace).
  const kLoadPeakMiB = 800;
  const loads = [
    { name: 'outer', path: kStartEvent, port: (r) => r.outer, request: (r) => requestFor(kStartEvent, r.id) },
    { name: 'inner', path: kGetUserByID, port: (r) => r.inner, request: () => messageOfSize(16, 1) },
  ];
  for (const load of loads) {
    test(`20 connections with 500 calls of 16 KiB in flight each for 20 s, ${load.name} road`, async (t) => {
      const bytes = 16 << 10;
      const r = await road(t, {
        media: { [kStartEvent]: { bytes } },
        cloud: { [kGetUserByID]: { response: messageOfSize(bytes, 7) } },
        quiet: true,
      });
      const started = Date.now();
      const { outcomes } = await callLoad({
        port: load.port(r),
        path: load.path,
        request: load.request(r),
        connections: 20,
        inFlight: 500,
        durationMs: 20000,
        // Each call waits its turn behind 10,000 others: a minute or more under the sanitizers.
        deadlineMs: sanitized ? 180000 : 60000,
      });
      const seconds = (Date.now() - started) / 1000;
      const calls = Object.values(outcomes).reduce((x, y) => x + y, 0);
      t.diagnostic(`${JSON.stringify(outcomes)} in ${seconds.toFixed(1)} s (${(calls / seconds).toFixed(0)} calls/s)`);
      const peak = peakOf(t, r.proxy, `${load.name} road under load`, kLoadPeakMiB);
      assert.deepStrictEqual(Object.keys(outcomes), [`OK ${bytes}`]);
      peak.check();
    });
  }
});
