'use strict';
// A media server on node's own HTTP/2 (node:http2 over nghttp2, no gRPC library) for the
// end-to-end tests. Like mediaJs.js it answers every call side by side, in a process of its own
// (this file is its entry point); unlike it, it copies no answer: each answer size has one
// prebuilt gRPC message (5-byte prefix and the message) that every stream writes, so that
// thousands of large answers in flight cost it their streams' state only. It watches its
// connections frame by frame on the way out, so it reports what it sent the proxy (GOAWAY) as
// well as what it received.
//
//   const media = await startMediaH2(t, { script: { '/sfu.Sfu/StopEvent': { bytes: 3 << 20 } } });
//   media.port                       // loopback; the proxy's TCP probe needs nothing more
//   media.counts()                   // see kNoCounts
//   await media.waitForCounts((c) => c.answered >= 1000);
//
// Script: an object from a method path ("/sfu.Sfu/StartEvent", or "*" for every other path) to
// its answer: { bytes (a response of exactly that many bytes: one unknown length-delimited field,
// which every response type decodes; default 4), delayMs, code and message (a status other than
// OK, sent instead, trailers only), headersFirst (an OK answer's response headers go out as the
// call arrives, its message and trailers after delayMs), endTimes (record when each call of the
// path ended before its answer went out: times.endedAt) }.
//
// An answer the proxy does not read stays in its stream until the proxy's flow control lets it
// out. Per path, at most `maxUnsentBytes` of answers are written and not yet sent; further calls
// of that path wait in arrival order for room (waiting, waitedMost), so that the proxy is not
// handed more streams with pending data than a test means it to be.

const { Duplex } = require('node:stream');
const fs = require('node:fs');

const kDefaultMaxUnsentBytes = 512 << 20;
const kFrameGoaway = 7;
// received: calls that arrived; answered: calls whose answer went out whole (its last DATA frame
// handed to the connection) or whose status other than OK was sent; cancelled: calls whose stream
// the proxy reset or closed before that; resets: RST_STREAM codes of streams that ended so, by
// code (either side's); paths: received, answered and cancelled by method path; waiting,
// waitedMost: calls waiting for their path's room now, and the most at once;
// unsentMiB, unsentMostMiB: answers written and not yet sent now, and the most at once.
// Connections: sessions: those that carried a call; probes: those that closed without one (the
// proxy's TCP health check connects and closes); sessionsOpen: those that carried a call and are
// open now; sessionsClosed: those that carried a call and closed; sessionErrors: their errors by
// code, and errorTexts: the first 10 of them, with the time (ms since start) and message;
// goawaysReceived, goawaysSent: GOAWAY frames by error code, from the proxy and to it, on those
// connections; frameErrors: frames that could not be sent, by "type/code"; probeErrors: errors and
// GOAWAY frames sent of the connections that carried no call.
// times: by method path, in ms since the epoch: firstReceivedAt, lastReceivedAt (calls arrived),
// firstAnswerAt, lastAnswerAt (answers began: their delay had passed and there was room), and
// with endTimes endedAt, when each call that ended before its answer went out ended (the first
// 1,000).
const kNoCounts = {
  received: 0,
  answered: 0,
  cancelled: 0,
  resets: {},
  paths: {},
  waiting: 0,
  waitedMost: 0,
  unsentMiB: 0,
  unsentMostMiB: 0,
  sessions: 0,
  probes: 0,
  sessionsOpen: 0,
  sessionsClosed: 0,
  sessionErrors: {},
  errorTexts: [],
  probeErrors: {},
  goawaysReceived: {},
  goawaysSent: {},
  frameErrors: {},
  times: {},
};
const kMostEndTimes = 1000;

// A connection handed to the HTTP/2 server through JavaScript, so that the frames it writes can
// be seen: `onGoaway(code)`, once set, runs for each GOAWAY frame written to the peer. Only frame
// headers are read; payloads pass untouched.
class WatchedConnection extends Duplex {
  constructor(socket) {
    super();
    this.socket = socket;
    this.onGoaway = () => {};
    this.head = Buffer.alloc(0);  // a frame header split between writes
    this.skip = 0;  // payload bytes of the current frame still to pass
    this.goaway = null;  // the first 8 bytes of a GOAWAY payload, while they come
    socket.on('data', (d) => {
      if (!this.push(d)) socket.pause();
    });
    socket.on('end', () => this.push(null));
    socket.on('close', () => this.destroy());
    socket.on('error', (e) => this.destroy(e));
  }

  _read() {
    this.socket.resume();
  }

  _write(chunk, _encoding, callback) {
    this.scan(chunk);
    this.socket.write(chunk, callback);
  }

  _final(callback) {
    this.socket.end(callback);
  }

  _destroy(err, callback) {
    this.socket.destroy();
    callback(err);
  }

  scan(chunk) {
    let at = 0;
    while (at < chunk.length) {
      if (this.skip > 0) {
        const n = Math.min(this.skip, chunk.length - at);
        if (this.goaway && this.goaway.length < 8) {
          this.goaway = Buffer.concat([this.goaway, chunk.subarray(at, at + Math.min(n, 8 - this.goaway.length))]);
        }
        this.skip -= n;
        at += n;
        if (this.skip === 0) this.endFrame();
        continue;
      }
      const part = chunk.subarray(at, at + 9 - this.head.length);
      this.head = Buffer.concat([this.head, part]);
      at += part.length;
      if (this.head.length < 9) break;
      this.skip = this.head.readUIntBE(0, 3);
      this.goaway = this.head[3] === kFrameGoaway ? Buffer.alloc(0) : null;
      this.head = Buffer.alloc(0);
      if (this.skip === 0) this.endFrame();
    }
  }

  endFrame() {
    if (this.goaway) this.onGoaway(this.goaway.length >= 8 ? this.goaway.readUInt32BE(4) : 'short');
    this.goaway = null;
  }
}

// The entry point of the server process: argv is [script file, maxUnsentBytes, noDelay].
function serve(scriptFile, maxUnsentBytes, noDelay) {
  const http2 = require('node:http2');
  const net = require('node:net');
  const { messageOfSize } = require('./outerPeers');
  const script = JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
  const counts = JSON.parse(JSON.stringify(kNoCounts));
  const started = Date.now();
  let changed = true;
  const bump = (table, key) => {
    table[key] = (table[key] || 0) + 1;
    changed = true;
  };

  // One gRPC message per answer size, shared by every stream that writes it.
  const answers = new Map();
  const answerOf = (bytes) => {
    if (!answers.has(bytes)) {
      const message = messageOfSize(bytes, 7);
      const prefix = Buffer.alloc(5);
      prefix.writeUInt32BE(message.length, 1);
      answers.set(bytes, Buffer.concat([prefix, message]));
    }
    return answers.get(bytes);
  };
  const plans = new Map();
  const planOf = (p) => {
    if (!plans.has(p)) {
      const a = script[p] || script['*'] || {};
      counts.paths[p] = { received: 0, answered: 0, cancelled: 0 };
      counts.times[p] = { firstReceivedAt: null, lastReceivedAt: null, firstAnswerAt: null, lastAnswerAt: null };
      if (a.endTimes) counts.times[p].endedAt = [];
      plans.set(p, {
        ...a,
        answer: a.code ? null : answerOf(a.bytes || 4),
        unsent: 0,
        queue: [],
        counts: counts.paths[p],
        times: counts.times[p],
      });
    }
    return plans.get(p);
  };
  let unsent = 0;
  const charge = (plan, state, bytes) => {
    plan.unsent += bytes;
    unsent += bytes;
    state.charged += bytes;
    counts.unsentMiB = unsent / (1 << 20);
    counts.unsentMostMiB = Math.max(counts.unsentMostMiB, counts.unsentMiB);
    changed = true;
  };
  const hasRoom = (plan) => plan.unsent === 0 || plan.unsent + plan.answer.length <= maxUnsentBytes;

  const answer = (plan, stream, state) => {
    if (state.ended || stream.destroyed) return;
    const now = Date.now();
    if (plan.times.firstAnswerAt === null) plan.times.firstAnswerAt = now;
    plan.times.lastAnswerAt = now;
    if (plan.code) {
      state.done = true;
      counts.answered++;
      plan.counts.answered++;
      changed = true;
      stream.respond(
        {
          ':status': 200,
          'content-type': 'application/grpc',
          'grpc-status': String(plan.code),
          'grpc-message': encodeURIComponent(plan.message || ''),
        },
        { endStream: true },
      );
      return;
    }
    charge(plan, state, plan.answer.length);
    // Emitted once the last DATA frame has been handed to the connection: the answer went out.
    stream.once('wantTrailers', () => {
      state.done = true;
      counts.answered++;
      plan.counts.answered++;
      giveBack(plan, state);
      stream.sendTrailers({ 'grpc-status': '0' });
    });
    if (!plan.headersFirst) {
      stream.respond({ ':status': 200, 'content-type': 'application/grpc' }, { waitForTrailers: true });
    }
    stream.end(plan.answer);
  };
  const giveBack = (plan, state) => {
    if (!state.charged) return;
    charge(plan, state, -state.charged);
    while (plan.queue.length && hasRoom(plan)) {
      const next = plan.queue.shift();
      counts.waiting--;
      answer(plan, next.stream, next.state);
    }
  };
  const admit = (plan, stream, state) => {
    if (state.ended) return;
    if (plan.code || hasRoom(plan)) {
      answer(plan, stream, state);
      return;
    }
    plan.queue.push({ stream, state });
    counts.waiting++;
    counts.waitedMost = Math.max(counts.waitedMost, counts.waiting);
    changed = true;
  };

  const server = http2.createServer({
    // nghttp2's own bound on what a session holds (10 MB by default) would refuse streams long
    // before the proxy's bounds are reached; this server's bound is maxUnsentBytes.
    maxSessionMemory: 1 << 20,
  });
  // The connection whose session the server makes now: it makes it as the connection is handed
  // over, in the same call.
  let handedOver = null;
  server.on('session', (session) => {
    const connection = handedOver;
    let streams = 0;
    connection.onGoaway = (code) => {
      if (streams === 0) {
        bump(counts.probeErrors, `GOAWAY ${code}`);
        return;
      }
      bump(counts.goawaysSent, code);
      if (counts.errorTexts.length < 10) counts.errorTexts.push(`${Date.now() - started} ms: GOAWAY sent, code ${code}`);
    };
    session.on('stream', () => {
      if (streams++ === 0) {
        counts.sessions++;
        counts.sessionsOpen++;
        changed = true;
      }
    });
    session.on('error', (e) => {
      if (streams === 0) {
        bump(counts.probeErrors, e.code || e.message);
        return;
      }
      bump(counts.sessionErrors, e.code || e.message);
      if (counts.errorTexts.length < 10) counts.errorTexts.push(`${Date.now() - started} ms: ${e.message}`);
    });
    session.on('goaway', (code) => bump(counts.goawaysReceived, code));
    session.on('frameError', (type, code) => bump(counts.frameErrors, `${type}/${code}`));
    session.on('close', () => {
      if (streams === 0) {
        counts.probes++;
      } else {
        counts.sessionsOpen--;
        counts.sessionsClosed++;
      }
      changed = true;
    });
  });
  server.on('stream', (stream, headers) => {
    counts.received++;
    changed = true;
    const plan = planOf(headers[':path']);
    plan.counts.received++;
    const now = Date.now();
    if (plan.times.firstReceivedAt === null) plan.times.firstReceivedAt = now;
    plan.times.lastReceivedAt = now;
    const state = { ended: false, done: false, charged: 0 };
    if (plan.headersFirst && !plan.code) {
      stream.respond({ ':status': 200, 'content-type': 'application/grpc' }, { waitForTrailers: true });
    }
    stream.on('error', () => {});
    stream.on('close', () => {
      state.ended = true;
      if (stream.rstCode) bump(counts.resets, stream.rstCode);
      if (!state.done) {
        counts.cancelled++;
        plan.counts.cancelled++;
        const ends = plan.times.endedAt;
        if (ends && ends.length < kMostEndTimes) ends.push(Date.now());
        const at = plan.queue.findIndex((x) => x.state === state);
        if (at >= 0) {
          plan.queue.splice(at, 1);
          counts.waiting--;
        }
      }
      giveBack(plan, state);
      changed = true;
    });
    // Unary: the answer comes once the request has ended.
    stream.on('end', () => {
      if (plan.delayMs) setTimeout(() => admit(plan, stream, state), plan.delayMs);
      else admit(plan, stream, state);
    });
    stream.resume();
  });

  const front = net.createServer((socket) => {
    socket.on('error', () => {});
    if (noDelay) socket.setNoDelay(true);
    handedOver = new WatchedConnection(socket);
    server.emit('connection', handedOver);
    handedOver = null;
  });
  front.on('error', (err) => {
    console.error(`listen: ${err.message}`);
    process.exit(1);
  });
  front.listen(0, '127.0.0.1', () => console.log(`listening on 127.0.0.1:${front.address().port}`));
  setInterval(() => {
    if (!changed) return;
    changed = false;
    console.log(`counts ${JSON.stringify(counts)}`);
  }, 100);
}

// Starts the server process, killed when `t` ends. Resolves with the process (harness.js's Proc)
// and port, counts() (its latest report, up to 100 ms old) and waitForCounts(predicate, ms).
// With `noDelay`, its connections send each write at once (TCP_NODELAY), as gRPC servers do;
// without it, a small answer written in parts may wait for the peer's delayed acknowledgement
// (about 40 ms).
async function startMediaH2(t, { script = {}, maxUnsentBytes = kDefaultMaxUnsentBytes, noDelay = false } = {}) {
  return require('./harness').startCountingServer(t, {
    file: __filename,
    name: 'node:http2 media server',
    script,
    args: [String(maxUnsentBytes), noDelay ? '1' : '0'],
    none: kNoCounts,
  });
}

if (require.main === module) serve(process.argv[2], Number(process.argv[3]), process.argv[4] === '1');

module.exports = { startMediaH2 };
