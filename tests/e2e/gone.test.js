'use strict';
// Calls whose callers have gone, through the real binary: they leave the proxy's counts of calls
// in flight (grpc_server_started_total less grpc_server_handled_total) as their callers go,
// whatever their upstream does, counted with the caller's status (DeadlineExceeded, or Canceled
// where the caller's reset came first). A media server stopped with SIGSTOP (a paused container:
// its kernel keeps the connection and takes bytes until its buffers are full) or a path that
// never answers, called hundreds of times a second with short deadlines, holds up no call to a
// healthy server, on the same connection or a fresh one; 1,000 deadlines at once are counted
// within a margin of the deadline on both roads, and so are those of calls to a host that never
// speaks HTTP/2; and a listener held at its ceiling of calls in flight still starts a fresh
// connection's calls.
//
// Each case has its reference in the same run: the same calls with nothing stopped, or made
// directly. The callers that load the proxy run in a process of their own (callersApart), so
// that neither their pace nor the pace of the test's scrapes and bystanders sets the other's.

const assert = require('node:assert');
const { describe, test } = require('node:test');
const h = require('./harness');
const a = require('./attackers');
const { requestFor } = require('./outerPeers');
const {
  kSlow, loadOnly, sfu, kKiB, kNever, sleep, road, atOnce, watchCalls, callersApart, describeFigures,
  failuresOf, seen,
} = require('./callers');

// How long after a call's deadline the proxy may still count it.
const kLeaveMs = 1500 * kSlow;
// The statuses of a call whose caller has gone.
const kGoneCodes = ['DeadlineExceeded', 'Canceled'];
// The listener's ceiling of calls in flight to their upstreams.
const kListenerCeiling = 8192;

const goneCodesOf = (counts) => Object.keys(counts.codes).filter((c) => !kGoneCodes.includes(c));
const describeCounts = (c) => `${c.open} of ${c.started} open, handled ${JSON.stringify(c.codes)}`;
// Counts of callsOf less those `before`: the calls started since, and how those handled ended.
function callsSince(c, before) {
  const codes = {};
  for (const [code, n] of Object.entries(c.codes)) {
    if (n > (before.codes[code] || 0)) codes[code] = n - (before.codes[code] || 0);
  }
  return { started: c.started - before.started, handled: c.handled - before.handled, open: c.open, codes };
}

describe('calls whose callers have gone leave the proxy at once', { concurrency: false }, () => {
  // One connection calls a media server hundreds of times a second with short deadlines and
  // requests of 4 KiB (a stopped server's flow control lets few of them out) for 5 s, and a
  // healthy one every 50 ms, then 20 calls at once to the healthy one, as does a fresh
  // connection: first at a path that answers, then at one whose calls never end upstream. Every
  // call to the healthy server succeeds; the proxy holds no more calls than come within their
  // deadline and the margin, and none once the margin after the last deadline has passed. A
  // server that never answers is sent no more resets than it takes: it never goes away.
  test('calls at a frozen or hung media server leave the proxy at their deadlines', loadOnly, async (t) => {
    const kFloodMs = 5000;
    const answers = sfu('StartEvent');
    const held = sfu('StopEvent');
    const beside = sfu('ChangeMicState');
    const rows = [
      { name: 'a media server stopped with SIGSTOP', perSecond: 950, deadlineMs: 300, stop: true },
      { name: 'a path that never answers', perSecond: 500, deadlineMs: 1000 },
    ];
    for (const row of rows) {
      await t.test(row.name, async (t) => {
        const target = { [answers]: { bytes: kKiB }, [held]: row.stop ? { bytes: kKiB } : { delayMs: kNever } };
        const r = await road(t, { media: [{ '*': { bytes: kKiB } }, target] });
        const [, media] = r.media;
        const watch = watchCalls(r, [answers, held]);
        t.after(() => watch.stop());
        const apart = callersApart(t);
        const besideOptions = { bytes: kKiB, deadlineMs: 2000 };
        const run = async (p) => {
          const conn = apart.connection(r.outer);
          const [flood, steady] = await Promise.all([
            conn.paced(p, requestFor(p, r.ids[1], { bytes: 4 * kKiB }),
              { perSecond: row.perSecond, durationMs: kFloodMs, deadlineMs: row.deadlineMs }),
            conn.paced(beside, requestFor(beside, r.ids[0]), { perSecond: 20, durationMs: kFloodMs, ...besideOptions }),
          ]);
          const lastDeadline = flood.lastBegunAt + row.deadlineMs;
          const [left, after, fresh] = await Promise.all([
            watch.until(p, (c) => c.started > 0 && c.open === 0, lastDeadline + kLeaveMs),
            conn.atOnce(20, beside, requestFor(beside, r.ids[0]), besideOptions),
            apart.connection(r.outer).atOnce(20, beside, requestFor(beside, r.ids[0]), besideOptions),
          ]);
          return { flood, steady, left, afterMs: left.at - lastDeadline, after, fresh, peakOpen: watch.peakOpen(p),
            peakMiB: a.memory(r.proxy.pid).peakMiB };
        };
        const reference = await run(answers);
        if (row.stop) media.stop();
        const gone = await run(held);
        media.resume();
        await sleep(300);
        const { goawaysSent, sessionErrors } = media.counts();
        for (const [name, x] of [['nothing stopped', reference], [row.stop ? 'stopped' : 'never answered', gone]]) {
          t.diagnostic(`${name}: ${row.perSecond} a second: ${describeFigures(x.flood)}; every 50 ms beside: ` +
            `${describeFigures(x.steady)}; then 20 at once: ${describeFigures(x.after)}, on a fresh connection: ` +
            `${describeFigures(x.fresh)}; the proxy held at most ${x.peakOpen}, ${describeCounts(x.left)} ` +
            `${x.afterMs} ms after the last deadline; peak RSS ${x.peakMiB.toFixed(0)} MiB`);
        }
        const bound = Math.ceil((row.perSecond * (row.deadlineMs + kLeaveMs)) / 1000);
        for (const [name, x] of [['nothing stopped', reference], ['', gone]]) {
          const of = name ? `${name}: ` : '';
          assert.deepStrictEqual(failuresOf(x.steady), [], `${of}calls every 50 ms to the healthy server`);
          assert.deepStrictEqual(failuresOf(x.after), [], `${of}20 at once on the same connection`);
          assert.deepStrictEqual(failuresOf(x.fresh), [], `${of}20 at once on a fresh connection`);
          assert.ok(x.peakOpen <= bound,
            `${of}the proxy held ${x.peakOpen} calls at once, more than come in ${row.deadlineMs + kLeaveMs} ms (${bound})`);
          assert.ok(x.left.ok,
            `${of}${kLeaveMs} ms after the last deadline the proxy still held calls: ${describeCounts(x.left)}`);
        }
        if (!row.stop) {
          assert.deepStrictEqual({ goawaysSent, sessionErrors }, { goawaysSent: {}, sessionErrors: {} },
            'the media server went away');
        }
      });
    }
  });

  // 1,000 calls at once with deadlines of 500 ms at a path that holds its calls, on either road,
  // and 20 with deadlines of 1 s at a host that never speaks HTTP/2: directly, then through the
  // proxy in two rounds, the second as soon as the first has ended for its callers (an upstream
  // connection's resets are not all to be had at once). After each, the proxy has handled every
  // call within the margin after the deadline, each as the caller's status; on the inner road
  // each has its result line, saying the same.
  test('deadlines at an upstream that holds its calls are counted as they pass', async (t) => {
    const outer = sfu('ChangeVideoState');
    const inner = '/proto.ApiClients/GetTechUser';
    const stuck = sfu('StopEvent');
    const r = await road(t, {
      media: [{ '*': { delayMs: kNever } }],
      silent: 1,
      cloud: { [inner]: { delayMs: 10000 } },
      quiet: false,
    });
    const watch = watchCalls(r, [outer, inner, stuck]);
    t.after(() => watch.stop());
    const apart = callersApart(t);
    const rows = [
      { name: 'outer road: 1,000 calls at a media server', n: 1000, deadlineMs: 500, limitMs: kLeaveMs,
        path: outer, request: requestFor(outer, r.ids[0]), proxied: r.outer, direct: r.media[0].port },
      { name: 'inner road: 1,000 calls at the cloud', n: 1000, deadlineMs: 500, limitMs: kLeaveMs, logged: 'GetTechUser',
        path: inner, request: Buffer.alloc(0), proxied: r.inner, direct: r.cloud.port },
      { name: 'outer road: 20 calls at a host that never speaks HTTP/2', n: 20, deadlineMs: 1000, limitMs: 500 * kSlow,
        path: stuck, request: requestFor(stuck, r.ids[1]), proxied: r.outer, direct: r.hosts[0].port, unready: true },
    ];
    for (const row of rows) {
      await t.test(row.name, async (t) => {
        const options = { deadlineMs: row.deadlineMs };
        const direct = await apart.connection(row.direct, { connected: !row.unready })
          .atOnce(row.n, row.path, row.request, options);
        t.diagnostic(`direct: ${describeFigures(direct)}`);
        const conn = apart.connection(row.proxied);
        for (const round of [1, 2]) {
          const before = watch.latest(row.path);
          const since = r.proxy.stdout.length;
          const proxied = await conn.atOnce(row.n, row.path, row.request, options);
          const deadline = proxied.lastBegunAt + row.deadlineMs;
          const counts = await watch.until(row.path, (c) => c.started > before.started && c.open === 0,
            deadline + row.limitMs);
          const handled = callsSince(counts, before);
          t.diagnostic(`round ${round}: ${describeFigures(proxied)}; the proxy: ${describeCounts(handled)} ` +
            `${counts.at - deadline} ms after the deadline`);
          const of = `round ${round}: `;
          assert.strictEqual(proxied.ok, 0, `${of}calls that their upstream holds succeeded`);
          // A call that its caller gave up on before it left is not the proxy's: on a busy machine
          // some may not leave within their deadline.
          assert.ok(handled.started >= row.n / 2,
            `${of}only ${handled.started} of ${row.n} calls reached the proxy within their deadline`);
          assert.ok(counts.ok, `${of}${row.limitMs} ms after the deadline the proxy had: ${describeCounts(handled)}`);
          assert.deepStrictEqual(goneCodesOf(handled), [], `${of}statuses other than ${kGoneCodes.join(' or ')}`);
          if (!row.logged) continue;
          // "[GetTechUser] proxy call result: <nil>, err: rpc error: code = DeadlineExceeded desc = ...".
          const prefix = `[${row.logged}] proxy call result: `;
          const lines = () => r.proxy.stdout.slice(since).filter((l) => l.includes(prefix))
            .map((l) => JSON.parse(l).msg);
          await h.settles(() => lines().length >= handled.handled, 2000 * kSlow);
          const logged = {};
          for (const line of lines()) {
            const m = /^\[\w+\] proxy call result: <nil>, err: rpc error: code = (\w+) desc = /.exec(line);
            const kind = m ? m[1] : line;
            logged[kind] = (logged[kind] || 0) + 1;
          }
          t.diagnostic(`round ${round}: result lines ${JSON.stringify(logged)}`);
          assert.deepStrictEqual(logged, handled.codes, `${of}the result lines, against the counts`);
        }
      });
    }
  });

  // Nine connections hold 9,000 calls without deadlines at five media servers that never answer:
  // the listener's ceiling is in flight and the rest queue. A fresh connection's 20 calls at once
  // to a healthy server succeed within their deadline of 2 s, as they do before the others came,
  // twice in a row; and again once the five servers are stopped with SIGSTOP.
  test('a listener at its ceiling of calls in flight starts a fresh connection\'s calls', loadOnly, async (t) => {
    const held = sfu('StopEvent');
    const beside = sfu('ChangeMicState');
    const r = await road(t, { media: [{ '*': { bytes: kKiB } }, ...Array.from({ length: 5 }, () => ({ '*': { delayMs: kNever } }))] });
    const hung = r.media.slice(1);
    const request = requestFor(beside, r.ids[0]);
    const options = { bytes: kKiB, deadlineMs: 2000 * kSlow };
    const bystander = () => atOnce(h.grpcJsClient(t, r.outer), 20, beside, request, options);
    const reference = await bystander();
    t.diagnostic(`alone: ${describeFigures(reference)}`);
    assert.deepStrictEqual(failuresOf(reference), [], 'alone');
    const apart = callersApart(t);
    const requests = r.ids.slice(1).map((id) => requestFor(held, id));
    await Promise.all(Array.from({ length: 9 }, () => apart.connection(r.outer).hold(1000, held, requests)));
    const upstream = () => hung.reduce((n, m) => n + seen(m, held).received, 0);
    const full = await h.settles(() => upstream() >= kListenerCeiling, 20000);
    await sleep(500);
    const holding = upstream();
    t.diagnostic(`the media servers hold ${holding} of 9000 calls`);
    assert.ok(full, `the media servers hold ${holding} calls, fewer than the listener's ceiling`);
    const rows = [
      { name: 'held at media servers that never answer' },
      { name: 'held at the same media servers, stopped', stop: true },
    ];
    for (const row of rows) {
      await t.test(row.name, async (t) => {
        if (row.stop) hung.forEach((m) => m.stop());
        const results = [await bystander(), await bystander()];
        const ended = await apart.ended();
        t.diagnostic(`beside them: ${results.map(describeFigures).join('; then ')}; ` +
          `held calls ended meanwhile ${JSON.stringify(ended)}`);
        results.forEach((f, i) => assert.deepStrictEqual(failuresOf(f), [], `round ${i + 1}`));
      });
    }
  });
});
