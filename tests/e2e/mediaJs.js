'use strict';
// A media server on grpc-js (a gRPC stack that shares no code with the proxy's) for the
// end-to-end tests. Unlike the sandbox media server, which writes one answer after another, it
// answers every call side by side, so the frames of many large answers reach the proxy
// interleaved. It runs in a process of its own (this file is its entry point), so that its event
// loop is not the callers'.
//
//   const media = await startMediaJs(t, { script: { '/sfu.Sfu/StopEvent': { bytes: 3 << 20 } } });
//   media.port                       // loopback; the proxy's TCP probe needs nothing more
//   media.counts()                   // { received, answered, cancelled, waiting, unsentMiB, ... }
//   await media.waitForCounts((c) => c.answered >= 1000);
//
// Script: an object from a path of sfu.Sfu ("/sfu.Sfu/StartEvent", or "*" for every other path)
// to its answer: { bytes (a response of exactly that many bytes: one unknown length-delimited
// field, which every response type decodes; default 4), delayMs, code and message (a status
// other than OK, sent instead) }.
//
// Node holds an answer in memory until the caller's flow control lets it out, so answers that
// the proxy does not read would pile up here: per path, at most `maxUnsentBytes` of answers are
// written and not yet sent, and further calls of that path wait in arrival order for room.
// counts() reports how many waited (waitedMost), so a test can tell how far that held answers
// back.

const fs = require('node:fs');

const kDefaultMaxUnsentBytes = 512 << 20;
// received: calls that arrived; answered: calls whose answer was sent whole (or whose status
// other than OK was sent); cancelled: calls ended by the caller before that; waiting: calls
// waiting for room now, waitedMost: the most at once; unsentMiB: answers written and not yet
// sent now, unsentMostMiB: the most at once.
const kNoCounts = { received: 0, answered: 0, cancelled: 0, waiting: 0, waitedMost: 0, unsentMiB: 0, unsentMostMiB: 0 };

// The entry point of the server process: argv is [script file, maxUnsentBytes].
function serve(scriptFile, maxUnsentBytes) {
  const grpc = require('@grpc/grpc-js');
  const protoLoader = require('@grpc/proto-loader');
  const { messageOfSize } = require('./outerPeers');
  const schema = protoLoader.loadSync(['sfu/sfu.proto'], {
    keepCase: true,
    includeDirs: [process.env.DMZ_PROTO_DIR || ''],
    defaults: false,
  });
  const script = JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
  const counts = { ...kNoCounts };
  let changed = true;
  // One response buffer per path: grpc-js copies it into each frame it writes.
  const plans = new Map();
  const planOf = (p) => {
    if (!plans.has(p)) {
      const a = script[p] || script['*'] || {};
      plans.set(p, { ...a, response: messageOfSize(a.bytes || 4, 7), unsent: 0, queue: [] });
    }
    return plans.get(p);
  };
  const updateUnsent = () => {
    let unsent = 0;
    for (const plan of plans.values()) unsent += plan.unsent;
    counts.unsentMiB = unsent / (1 << 20);
    counts.unsentMostMiB = Math.max(counts.unsentMostMiB, counts.unsentMiB);
  };

  const answer = (plan, call, state) => {
    if (state.cancelled) return;
    if (plan.code) {
      state.done = true;
      counts.answered++;
      changed = true;
      call.emit('error', { code: plan.code, details: plan.message || '' });
      return;
    }
    const size = plan.response.length;
    state.charged = size;
    plan.unsent += size;
    updateUnsent();
    // The write's callback runs once the message has left for the socket, which the caller's
    // flow control may hold back.
    call.write(plan.response, (err) => {
      giveBack(plan, state);
      if (!err && !state.cancelled) {
        state.done = true;
        counts.answered++;
        changed = true;
      }
    });
    call.end();
  };
  const giveBack = (plan, state) => {
    if (!state.charged) return;
    plan.unsent -= state.charged;
    state.charged = 0;
    updateUnsent();
    while (plan.queue.length && (plan.unsent === 0 || plan.unsent + plan.response.length <= maxUnsentBytes)) {
      const next = plan.queue.shift();
      counts.waiting--;
      answer(plan, next.call, next.state);
    }
    changed = true;
  };
  const admit = (plan, call, state) => {
    if (state.cancelled) return;
    if (plan.code || plan.unsent === 0 || plan.unsent + plan.response.length <= maxUnsentBytes) {
      answer(plan, call, state);
      return;
    }
    plan.queue.push({ call, state });
    counts.waiting++;
    counts.waitedMost = Math.max(counts.waitedMost, counts.waiting);
    changed = true;
  };

  const server = new grpc.Server({ 'grpc.max_receive_message_length': -1, 'grpc.max_send_message_length': -1 });
  const identity = (b) => b;
  for (const method of Object.values(schema['sfu.Sfu'])) {
    const p = method.path;
    // Registered as server-streaming for every method: on the wire a unary answer is the same,
    // and a writable call tells when its message has been sent.
    server.register(
      p,
      (call) => {
        counts.received++;
        changed = true;
        const plan = planOf(p);
        const state = { cancelled: false, done: false, charged: 0 };
        call.on('error', () => {});
        // grpc-js reports every call's end as 'cancelled', the answered ones too.
        call.on('cancelled', () => {
          if (state.done || state.cancelled) return;
          state.cancelled = true;
          counts.cancelled++;
          const at = plan.queue.findIndex((x) => x.state === state);
          if (at >= 0) {
            plan.queue.splice(at, 1);
            counts.waiting--;
          }
          giveBack(plan, state);
        });
        if (plan.delayMs) setTimeout(() => admit(plan, call, state), plan.delayMs);
        else admit(plan, call, state);
      },
      identity,
      identity,
      'serverStream',
    );
  }
  server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
    if (err) {
      console.error(`bind: ${err.message}`);
      process.exit(1);
    }
    console.log(`listening on 127.0.0.1:${port}`);
  });
  setInterval(() => {
    if (!changed) return;
    changed = false;
    console.log(`counts ${JSON.stringify(counts)}`);
  }, 100);
}

// Starts the server process, killed when `t` ends. Resolves with the process (harness.js's Proc)
// and port, counts() (its latest report, up to 100 ms old) and waitForCounts(predicate, ms).
async function startMediaJs(t, { script = {}, maxUnsentBytes = kDefaultMaxUnsentBytes } = {}) {
  return require('./harness').startCountingServer(t, {
    file: __filename,
    name: 'grpc-js media server',
    script,
    args: [String(maxUnsentBytes)],
    none: kNoCounts,
  });
}

if (require.main === module) serve(process.argv[2], Number(process.argv[3]));

module.exports = { startMediaJs };
