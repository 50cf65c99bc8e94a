'use strict';
// Legitimate callers through the real binary, each measured against the same calls made directly
// to the same upstream in the same run: callers that read their answers must see the proxy as a
// hop, not as a bound. Many calls at once on a fresh connection all reach the upstream before
// its first answer; large answers and a steady 1,000 calls a second on one connection keep their
// pace; calls to a media server that never answers hold up no calls to a healthy one on the same
// connection; a call whose answer comes long after its headers outlives the callers that queue
// meanwhile; and the end of a call (cancelled, its deadline passed, its connection gone) reaches
// the upstream as soon as it would directly, and is logged as what it was.
//
// Upstreams: media servers on node's own HTTP/2 (mediaH2.js) answering each path per its script,
// a host that takes TCP connections and never speaks HTTP/2, and the grpc-js cloud (cloud.js)
// behind the inner listener. Callers: grpc-js, each on a fresh channel with a connection of its
// own. The loads (200 answers of 1 MiB, 1,000 calls a second, the 12 s answer among queued
// callers) run in the plain build only: under the sanitizers they would measure the sanitizers.

const assert = require('node:assert');
const { performance } = require('node:perf_hooks');
const { describe, test } = require('node:test');
const grpc = require('@grpc/grpc-js');
const h = require('./harness');
const a = require('./attackers');
const { messageOfSize, requestFor } = require('./outerPeers');
const {
  kSlow, loadOnly, sfu, kKiB, kMiB, kNever, sleep, relay, road, unary, atOnce, inRounds, paced, figures,
  describeFigures, failuresOf, seen,
} = require('./callers');

// The largest answer less 1 KiB: the most an upstream may answer, and then some room.
const kLargest = (4 << 20) - kKiB;
// How long the end of a call may take to reach its upstream beyond what it takes directly.
const kEndMarginMs = 150 * kSlow;

describe('callers that read are served as directly', { concurrency: false }, () => {
  // 200 calls at once on a fresh connection, each answered after 1 s: all are upstream before
  // the first answer, and the last answer comes within a margin of the direct one's. Each phase
  // has a path of its own, so that the upstream's times tell the phases apart.
  test('200 calls at once on a fresh connection', async (t) => {
    const answer = (bytes) => ({ bytes, delayMs: 1000 });
    const cloudAnswer = { response: messageOfSize(kKiB, 7), delayMs: 1000 };
    const r = await road(t, {
      media: [{
        [sfu('StartEvent')]: answer(kKiB),
        [sfu('StopEvent')]: answer(kKiB),
        [sfu('ChangeMicState')]: answer(kMiB),
        [sfu('ChangeVideoState')]: answer(kMiB),
      }],
      cloud: { '/proto.ApiClients/GetUserByID': cloudAnswer, '/proto.ApiClients/GetUserForSIP': cloudAnswer },
    });
    const [media] = r.media;
    // What the upstream saw of a phase's path: { count, firstIn, lastIn, firstAnswer }, the times
    // in ms since the epoch.
    const outerSeen = async (p) => {
      // Its report comes every 100 ms: wait for the one in which every call it had has ended.
      await h.settles(() => {
        const c = seen(media, p);
        return c.received > 0 && c.answered + c.cancelled >= c.received;
      }, 3000);
      const s = seen(media, p);
      return { count: s.received, firstIn: s.firstReceivedAt, lastIn: s.lastReceivedAt, firstAnswer: s.firstAnswerAt };
    };
    const innerSeen = (p) => {
      const arrived = r.cloud.calls(p).map((c) => c.arrived);
      const firstIn = Math.min(...arrived);
      return { count: arrived.length, firstIn, lastIn: Math.max(...arrived), firstAnswer: firstIn + cloudAnswer.delayMs };
    };
    const rows = [
      { name: 'outer road, 1 KiB answers', bytes: kKiB, marginMs: 400, allUpstream: true,
        proxied: { port: r.outer, path: sfu('StartEvent') }, direct: { port: media.port, path: sfu('StopEvent') },
        seen: outerSeen },
      { name: 'outer road, 1 MiB answers', bytes: kMiB, marginMs: 1500, load: true,
        proxied: { port: r.outer, path: sfu('ChangeMicState') }, direct: { port: media.port, path: sfu('ChangeVideoState') },
        seen: outerSeen },
      { name: 'inner road, 1 KiB answers', bytes: kKiB, marginMs: 400, allUpstream: true, inner: true,
        proxied: { port: r.inner, path: '/proto.ApiClients/GetUserByID' },
        direct: { port: r.cloud.port, path: '/proto.ApiClients/GetUserForSIP' },
        seen: innerSeen },
    ];
    for (const row of rows) {
      await t.test(row.name, row.load ? loadOnly : {}, async (t) => {
        const run = async ({ port, path: p }) => {
          const request = row.inner ? Buffer.alloc(0) : requestFor(p, r.ids[0]);
          const f = await atOnce(h.grpcJsClient(t, port), 200, p, request, { bytes: row.bytes, deadlineMs: 20000 * kSlow });
          return { f, upstream: await row.seen(p) };
        };
        const direct = await run(row.direct);
        const proxied = await run(row.proxied);
        for (const [name, x] of [['direct', direct], ['proxied', proxied]]) {
          const u = x.upstream;
          t.diagnostic(`${name}: ${describeFigures(x.f)}; upstream had ${u.count} calls, the last ` +
            `${u.lastIn - u.firstIn} ms after the first, the first answer ${u.firstAnswer - u.firstIn} ms after it`);
        }
        assert.deepStrictEqual(failuresOf(proxied.f), []);
        if (row.allUpstream) {
          const u = proxied.upstream;
          assert.ok(u.count === 200 && u.lastIn < u.firstAnswer,
            `all 200 calls upstream before the first answer: ${u.count} calls, the last ` +
            `${u.lastIn - u.firstIn} ms after the first, the first answer after ${u.firstAnswer - u.firstIn} ms`);
        }
        const margin = row.marginMs * kSlow;
        assert.ok(proxied.f.last <= direct.f.last + margin,
          `last answer ${proxied.f.last.toFixed(0)} ms, direct ${direct.f.last.toFixed(0)} ms, margin ${margin} ms`);
      });
    }
  });

  // One connection holds calls at a server that never answers them, then calls a healthy one,
  // 20 at a time with deadlines of 2 s: those calls fare as they do directly. The server that
  // holds them is a media server that holds its calls (300, no deadline; or 1,100 of five other
  // connections, the caller on a sixth), or a host that takes the connection and never speaks
  // HTTP/2 (50, the connection's first calls).
  test('calls held at a hung server hold up no calls to a healthy one', async (t) => {
    const r = await road(t, { media: [{ '*': { bytes: kKiB } }, { '*': { delayMs: kNever } }], silent: 1 });
    const [healthy, holding] = r.media;
    const p = sfu('ChangeMicState');
    const request = requestFor(p, r.ids[0]);
    const beside = { bytes: kKiB, deadlineMs: 2000 * kSlow };
    const calls = (port) => inRounds(h.grpcJsClient(t, port), 10, 20, p, request, beside);
    const direct = await calls(healthy.port);
    const alone = await calls(r.outer);
    t.diagnostic(`direct: ${describeFigures(direct)}`);
    t.diagnostic(`alone through the proxy: ${describeFigures(alone)}`);
    const held = sfu('StopEvent');
    const rows = [
      { name: 'a media server that holds 300 calls', n: 300, id: r.ids[1],
        upstream: async (before) => {
          await h.settles(() => seen(holding, held).received >= before + 300, 5000 * kSlow);
          return `the media server holds ${seen(holding, held).received - before} calls`;
        } },
      { name: 'a media server that holds 1,100 calls of five other connections', n: 1100, holders: 5, id: r.ids[1],
        upstream: async (before) => {
          await h.settles(() => seen(holding, held).received >= before + 1100, 5000 * kSlow);
          return `the media server holds ${seen(holding, held).received - before} calls`;
        } },
      { name: 'a host that never speaks HTTP/2, its 50 calls the first of the connection', n: 50, id: r.ids[2],
        upstream: async () => {
          await h.settles(() => r.hosts[0].bytes() > 0, 5000 * kSlow);
          await sleep(200);
          return `the host has read ${r.hosts[0].bytes()} bytes`;
        } },
    ];
    for (const row of rows) {
      await t.test(row.name, async (t) => {
        const client = h.grpcJsClient(t, r.outer);
        const holders = row.holders ? Array.from({ length: row.holders }, () => h.grpcJsClient(t, r.outer)) : [client];
        const before = seen(holding, held).received;
        const pending = [];
        // The held calls that end before the test ends them, by kind.
        const ended = {};
        let ending = false;
        for (let i = 0; i < row.n; i++) {
          unary(holders[i % holders.length], held, requestFor(held, row.id), { call: (c) => pending.push(c) })
            .then((x) => ending || (ended[x.kind] = (ended[x.kind] || 0) + 1));
        }
        t.after(() => {
          ending = true;
          pending.forEach((c) => c.cancel());
        });
        const upstream = await row.upstream(before);
        const f = await inRounds(client, 10, 20, p, request, beside);
        t.diagnostic(`${upstream}; beside them: ${describeFigures(f)}; held calls ended meanwhile ${JSON.stringify(ended)}`);
        assert.deepStrictEqual(failuresOf(f), []);
        const margin = 100 * kSlow;
        assert.ok(f.p99 <= direct.p99 + margin,
          `p99 ${f.p99.toFixed(0)} ms, direct ${direct.p99.toFixed(0)} ms, margin ${margin} ms`);
      });
    }
  });

  // 50 calls a second for 25 s, each answered after 200 ms, directly and through the proxy at
  // once: the proxy's listener replaces each connection after 10 s, and the calls made on the
  // fresh one fare as direct ones.
  test('50 calls a second across replaced connections', loadOnly, async (t) => {
    const p = sfu('StartEvent');
    const r = await road(t, { media: [{ [p]: { bytes: kKiB, delayMs: 200 } }] });
    const run = (port) => paced(h.grpcJsClient(t, port), p, requestFor(p, r.ids[0]),
      { perSecond: 50, durationMs: 25000, bytes: kKiB, deadlineMs: 5000 });
    const [direct, proxied] = await Promise.all([run(r.media[0].port), run(r.outer)]);
    t.diagnostic(`direct: ${describeFigures(direct)}, max ${direct.max.toFixed(0)} ms`);
    t.diagnostic(`proxied: ${describeFigures(proxied)}, max ${proxied.max.toFixed(0)} ms`);
    assert.deepStrictEqual(failuresOf(proxied), []);
    const margin = 40;
    assert.ok(proxied.max <= direct.max + margin,
      `max ${proxied.max.toFixed(0)} ms, direct ${direct.max.toFixed(0)} ms, margin ${margin} ms`);
  });

  // After one answer of the largest size, the same connection makes 1,000 calls a second for 4 s,
  // each answered after 100 ms with 1 KiB: 100 in flight at any time.
  test('1,000 calls a second after a largest answer on one connection', loadOnly, async (t) => {
    const large = sfu('StopEvent');
    const small = sfu('StartEvent');
    const r = await road(t, { media: [{ [large]: { bytes: kLargest }, [small]: { bytes: kKiB, delayMs: 100 } }] });
    const [media] = r.media;
    const run = async (port) => {
      const client = h.grpcJsClient(t, port);
      const first = await unary(client, large, requestFor(large, r.ids[0]), { bytes: kLargest, deadlineMs: 10000 });
      assert.strictEqual(first.kind, 'OK', 'the largest answer');
      return paced(client, small, requestFor(small, r.ids[0]),
        { perSecond: 1000, durationMs: 4000, bytes: kKiB, deadlineMs: 3000 });
    };
    const direct = await run(media.port);
    const proxied = await run(r.outer);
    t.diagnostic(`direct: ${describeFigures(direct)}`);
    t.diagnostic(`proxied: ${describeFigures(proxied)}`);
    assert.deepStrictEqual(failuresOf(proxied), []);
    assert.ok(proxied.p50 <= direct.p50 + 20 && proxied.p99 <= direct.p99 + 100,
      `p50 ${proxied.p50.toFixed(0)} ms (direct ${direct.p50.toFixed(0)}, margin 20), ` +
      `p99 ${proxied.p99.toFixed(0)} ms (direct ${direct.p99.toFixed(0)}, margin 100)`);
  });

  // Ten connections make 1,000 calls each at once, 250 to each of four media servers that answer
  // after 1 s: none is refused or fails, each reaches its media server once, and each answer
  // comes whole. How long they take against direct calls is CPU time on a few cores, which a
  // benchmark measures: here it is reported only.
  test('10 connections of 1,000 calls at once over four media servers', loadOnly, async (t) => {
    const p = sfu('StartEvent');
    const r = await road(t, { media: Array.from({ length: 4 }, () => ({ [p]: { bytes: kKiB, delayMs: 1000 } })) });
    // Each of the ten callers has a client per server directly, and one for all four through the
    // proxy: `clientsOf()` gives a caller's clients, the k-th call going to clients[k % length].
    const run = async (clientsOf) => {
      const started = performance.now();
      const results = await Promise.all(Array.from({ length: 10 }, () => {
        const clients = clientsOf();
        return Promise.all(Array.from({ length: 1000 }, (_, k) =>
          unary(clients[k % clients.length], p, requestFor(p, r.ids[k % 4]), { bytes: kKiB, deadlineMs: 30000 })));
      }));
      return figures(results.flat(), started);
    };
    // The calls each media server has had of `p`, once its report has them all (or 3 s).
    const received = async (atLeast) => {
      const each = () => r.media.map((m) => seen(m, p).received);
      await h.settles(() => each().reduce((x, y) => x + y, 0) >= atLeast, 3000);
      return each();
    };
    const direct = await run(() => r.media.map((m) => h.grpcJsClient(t, m.port)));
    const before = await received(10000);
    const proxied = await run(() => [h.grpcJsClient(t, r.outer)]);
    const reached = (await received(20000)).map((n, i) => n - before[i]);
    const { peakMiB } = a.memory(r.proxy.pid);
    t.diagnostic(`direct: ${describeFigures(direct)}`);
    t.diagnostic(`proxied: ${describeFigures(proxied)}; peak RSS ${peakMiB.toFixed(0)} MiB; ` +
      `the media servers had ${reached.join(', ')} of its calls`);
    assert.deepStrictEqual(failuresOf(proxied), []);
    assert.deepStrictEqual(reached, [2500, 2500, 2500, 2500], 'each call reaches its media server once');
  });

  // A call whose headers come at once and its answer 12 s later, past the 10 s for which the
  // proxy holds replies for a connection that takes none, while two connections that never read
  // fill the listener with answers of the largest size and queue more: it is answered.

  test('an answer 12 s after its headers comes while other callers queue', loadOnly, async (t) => {
    const slow = sfu('StartEvent');
    const big = sfu('StopEvent');
    const r = await road(t, {
      media: [{ [slow]: { bytes: kKiB, delayMs: 12000, headersFirst: true }, [big]: { bytes: kLargest } }],
    });
    const [media] = r.media;
    const unread = [new a.UnreadCalls(t, r.outer), new a.UnreadCalls(t, r.outer)];
    for (const x of unread) x.keep(30, big, requestFor(big, r.ids[0]));
    await h.settles(() => seen(media, big).received >= 8, 5000);
    await sleep(1000);
    const call = (port) => {
      let headersMs = null;
      const started = performance.now();
      return unary(h.grpcJsClient(t, port), slow, requestFor(slow, r.ids[0]), {
        bytes: kKiB,
        deadlineMs: 30000,
        call: (c) => c.on('metadata', () => (headersMs = performance.now() - started)),
      }).then((x) => ({ ...x, headersMs }));
    };
    const [direct, proxied] = await Promise.all([call(media.port), call(r.outer)]);
    for (const [name, x] of [['direct', direct], ['proxied', proxied]]) {
      const headers = x.headersMs === null ? 'no headers' : `headers after ${x.headersMs.toFixed(0)} ms`;
      t.diagnostic(`${name}: ${x.kind} after ${x.ms.toFixed(0)} ms, ${headers}`);
    }
    const b = seen(media, big);
    t.diagnostic(`unread callers: ${unread.map((x) => x.describe()).join('; ')}; upstream had ` +
      `${b.received} of their calls, answered ${b.answered}`);
    assert.strictEqual(direct.kind, 'OK', 'direct');
    assert.strictEqual(proxied.kind, 'OK');
  });

  // The end of a call reaches its media server as soon as it does directly: the caller cancels
  // it before or after the upstream's headers came, its deadline of 500 ms passes, or its
  // connection closes under 100 of them (grpc-js's close() leaves calls running, so the
  // connection is dropped). Each row runs directly, then through the proxy, on fresh
  // connections; its figure is how long after the cause the media server saw the last of its
  // calls end.
  test('the end of a call reaches the media server at once', async (t) => {
    const held = { delayMs: kNever, endTimes: true };
    const rows = [
      { name: "cancelled before the upstream's headers", path: sfu('StartEvent'), n: 1,
        end: async ({ calls, arrived }) => {
          await arrived();
          const at = Date.now();
          calls.forEach((c) => c.cancel());
          return at;
        } },
      { name: "cancelled after the upstream's headers", path: sfu('StopEvent'), n: 1, headersFirst: true,
        end: async ({ calls, arrived, headers }) => {
          // The media server sends them as the call arrives; the caller may see them at once.
          await arrived();
          await Promise.race([headers, sleep(200)]);
          const at = Date.now();
          calls.forEach((c) => c.cancel());
          return at;
        } },
      { name: 'a deadline of 500 ms', path: sfu('ChangeVideoState'), n: 1, deadlineMs: 500,
        end: async ({ startedAt }) => startedAt + 500 },
      { name: 'the connection closed under 100 calls', path: sfu('ChangeMicState'), n: 100, relayed: true,
        end: async ({ arrived, drop }) => {
          await arrived();
          const at = Date.now();
          drop();
          return at;
        } },
    ];
    const script = {};
    for (const row of rows) script[row.path] = { ...held, headersFirst: Boolean(row.headersFirst) };
    const r = await road(t, { media: [script] });
    const [media] = r.media;
    for (const row of rows) {
      await t.test(row.name, async (t) => {
        const run = async (port) => {
          const before = seen(media, row.path);
          const way = row.relayed ? await relay(t, port) : { port, drop: () => {} };
          const client = h.grpcJsClient(t, way.port);
          const calls = [];
          let gotHeaders;
          let hadHeaders = false;
          const headers = new Promise((resolve) => (gotHeaders = resolve)).then(() => (hadHeaders = true));
          const startedAt = Date.now();
          const outcomes = Array.from({ length: row.n }, () =>
            unary(client, row.path, requestFor(row.path, r.ids[0]), {
              deadlineMs: row.deadlineMs,
              call: (c) => {
                calls.push(c);
                c.on('metadata', gotHeaders);
              },
            }));
          const arrived = () => h.settles(() => seen(media, row.path).received >= before.received + row.n, 5000);
          const at = await row.end({ calls, headers, arrived, startedAt, drop: way.drop });
          const headersBefore = hadHeaders;
          const endedUpstream = () => seen(media, row.path).endedAt.length - before.endedAt.length;
          const ended = await h.settles(() => endedUpstream() >= row.n, 5000);
          const ends = seen(media, row.path).endedAt.slice(before.endedAt.length);
          const received = seen(media, row.path).received - before.received;
          const kinds = {};
          for (const o of await Promise.all(outcomes)) kinds[o.kind] = (kinds[o.kind] || 0) + 1;
          const lag = ends.length ? Math.max(...ends) - at : NaN;
          return { ended, received, ends: ends.length, lag, kinds, headersBefore };
        };
        const direct = await run(media.port);
        const proxied = await run(r.outer);
        for (const [name, x] of [['direct', direct], ['proxied', proxied]]) {
          let headers = '';
          if (row.headersFirst) headers = x.headersBefore ? ', the caller had the headers' : ', the caller had no headers';
          t.diagnostic(`${name}: ${x.received} of ${row.n} reached upstream, ${x.ends} ended there, the last ` +
            `${x.lag} ms after the cause; callers saw ${JSON.stringify(x.kinds)}${headers}`);
        }
        assert.ok(direct.ended, 'direct: every call ended upstream');
        assert.ok(proxied.ended, `${proxied.ends} of ${row.n} calls ended upstream`);
        assert.ok(proxied.lag <= direct.lag + kEndMarginMs,
          `ended upstream ${proxied.lag} ms after the cause, direct ${direct.lag} ms, margin ${kEndMarginMs} ms`);
      });
    }
  });

  // On the inner road a call whose deadline passes while the cloud holds it fails
  // DeadlineExceeded, and its result line says so: the caller did not cancel it.
  test('a deadline passed on the inner road is logged as DeadlineExceeded', async (t) => {
    const p = '/proto.ApiClients/GetTechUser';
    const r = await road(t, { cloud: { [p]: { delayMs: 5000 } }, quiet: false });
    const since = r.proxy.logs().length;
    const proxied = await unary(h.grpcJsClient(t, r.inner), p, Buffer.alloc(0), { deadlineMs: 500 });
    const isResult = (e) => typeof e.msg === 'string' && e.msg.startsWith('[GetTechUser] proxy call result: ');
    const line = await h.waitUntil(() => r.proxy.logs().slice(since).find(isResult), {
      emitter: r.proxy,
      event: 'change',
      ms: 5000,
      describe: () => `the result line; ${r.proxy.describe()}`,
    });
    t.diagnostic(`caller: ${proxied.kind} after ${proxied.ms.toFixed(0)} ms; logged: ${line.msg}`);
    assert.strictEqual(proxied.kind, `${grpc.status.DEADLINE_EXCEEDED} deadline`);
    assert.strictEqual(line.msg,
      '[GetTechUser] proxy call result: <nil>, err: rpc error: code = DeadlineExceeded desc = Deadline Exceeded');
  });
});
