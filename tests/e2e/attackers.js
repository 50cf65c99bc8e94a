'use strict';
// Hostile and faulty peers for the end-to-end tests, and what they cost the proxy.
//
//   const a = require('./attackers');
//   const raw = await a.RawH2.connect(port);           // HTTP/2 frames written by hand
//   raw.openStreams(100000, '/sfu.Sfu/StartEvent');    // HEADERS only, never a body
//   raw.sendHeaders(a.headerBlock([...]), { endStream: true }); // any header block
//   raw.reset(id);                                     // RST_STREAM, CANCEL
//   await a.RawH2.connect(port, [], { tls: {} });     // the same over TLS, ALPN "h2"
//   await raw.waitEnded(id, ms)                        // the server ended or reset stream id
//   raw.returnsWindow = true; raw.open(id, bytes);    // stream windows opened by hand
//   raw.received.get(id)                               // the DATA bytes a stream took
//   await raw.flushed(); raw.close();
//   const idle = await a.idleConnections(port, 5000);  // preface and settings, then silence
//   const unread = new a.UnreadCalls(t, port);         // HTTP/2 connections with a window of 0
//   unread.call(1000, path, request); unread.keep(30, path, request); unread.describe()
//   a.memory(pid)                                      // { rssMiB, peakMiB } from /proc
//   a.descriptors(pid)                                 // open descriptors from /proc
//
// RawH2 acknowledges the server's settings and answers its pings, as a client must for the
// server to apply its limits, and otherwise ignores every frame it receives; it reads them all,
// so the server never waits on it. It counts RST_STREAM and GOAWAY frames, and the DATA bytes of
// each stream. With `returnsWindow` set, it gives the connection's window back for every DATA
// frame, so that a stream's own window, opened by open(), is all that holds the server back.

const fs = require('node:fs');
const http2 = require('node:http2');
const net = require('node:net');
const tls = require('node:tls');

const kPreface = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
const Frame = { DATA: 0, HEADERS: 1, RST_STREAM: 3, SETTINGS: 4, PING: 6, GOAWAY: 7, WINDOW_UPDATE: 8, CONTINUATION: 9 };
const Flag = { END_STREAM: 0x1, ACK: 0x1, END_HEADERS: 0x4 };

function frame(type, flags, stream, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(stream & 0x7fffffff, 5);
  return Buffer.concat([head, payload]);
}

function windowUpdate(stream, bytes) {
  const increment = Buffer.alloc(4);
  increment.writeUInt32BE(bytes);
  return frame(Frame.WINDOW_UPDATE, 0, stream, increment);
}

// An HPACK integer with a 7-bit prefix (the string-length form, no Huffman coding).
function hpackLength(n) {
  if (n < 127) return Buffer.from([n]);
  const out = [127];
  n -= 127;
  while (n >= 128) {
    out.push((n % 128) + 128);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return Buffer.from(out);
}

// A header block of literal fields without indexing, each with a new name.
function headerBlock(headers) {
  const parts = [];
  for (const [name, value] of headers) {
    const n = Buffer.from(name);
    const v = Buffer.isBuffer(value) ? value : Buffer.from(value);
    parts.push(Buffer.from([0]), hpackLength(n.length), n, hpackLength(v.length), v);
  }
  return Buffer.concat(parts);
}

// A gRPC message frame: not compressed, the length in 4 bytes, the message.
function grpcMessage(bytes) {
  const head = Buffer.alloc(5);
  head.writeUInt32BE(bytes.length, 1);
  return Buffer.concat([head, bytes]);
}

class RawH2 {
  constructor(socket) {
    this.socket = socket;
    this.nextStream = 1;
    this.resets = 0;
    this.goaway = false;
    this.closed = false;
    this.ended = new Set();  // streams the server has ended or reset
    this.received = new Map();  // DATA bytes by stream
    this.returnsWindow = false;
    this.pending = Buffer.alloc(0);
    socket.on('data', (chunk) => this.receive(chunk));
    socket.on('error', () => {});
    this.whenClosed = new Promise((resolve) => socket.on('close', resolve));
    socket.on('close', () => (this.closed = true));
  }

  // Connects, sends the preface with `settings` ([[id, value]]) and waits for the server's own
  // settings, which it acknowledges. With `tls` (options of node's tls.connect), over TLS with
  // ALPN "h2" and the certificate unchecked.
  static connect(port, settings = [], { tls: secure } = {}) {
    return new Promise((resolve, reject) => {
      const socket = secure
        ? tls.connect({ port, host: '127.0.0.1', ALPNProtocols: ['h2'], rejectUnauthorized: false, ...secure })
        : net.connect(port, '127.0.0.1');
      socket.once('error', reject);
      socket.once(secure ? 'secureConnect' : 'connect', () => {
        const body = Buffer.alloc(6 * settings.length);
        settings.forEach(([id, value], i) => {
          body.writeUInt16BE(id, 6 * i);
          body.writeUInt32BE(value, 6 * i + 2);
        });
        socket.write(Buffer.concat([kPreface, frame(Frame.SETTINGS, 0, 0, body)]));
        const raw = new RawH2(socket);
        raw.onSettings = () => resolve(raw);
      });
    });
  }

  receive(chunk) {
    this.pending = Buffer.concat([this.pending, chunk]);
    while (this.pending.length >= 9) {
      const length = this.pending.readUIntBE(0, 3);
      if (this.pending.length < 9 + length) break;
      const type = this.pending[3];
      const flags = this.pending[4];
      const payload = this.pending.subarray(9, 9 + length);
      if (type === Frame.SETTINGS && !(flags & Flag.ACK)) {
        this.socket.write(frame(Frame.SETTINGS, Flag.ACK, 0));
        if (this.onSettings) {
          this.onSettings();
          this.onSettings = null;
        }
      } else if (type === Frame.PING && !(flags & Flag.ACK)) {
        this.socket.write(frame(Frame.PING, Flag.ACK, 0, Buffer.from(payload)));
      } else if (type === Frame.RST_STREAM) {
        this.resets++;
        this.ended.add(this.pending.readUInt32BE(5) & 0x7fffffff);
      } else if (type === Frame.GOAWAY) {
        this.goaway = true;
      }
      const id = this.pending.readUInt32BE(5) & 0x7fffffff;
      if (type === Frame.DATA && length > 0) {
        this.received.set(id, (this.received.get(id) || 0) + length);
        if (this.returnsWindow) this.socket.write(windowUpdate(0, length));
      }
      if ((type === Frame.HEADERS || type === Frame.DATA) && flags & Flag.END_STREAM) {
        this.ended.add(id);
      }
      this.pending = this.pending.subarray(9 + length);
    }
  }

  // Opens `n` streams of `path`, each with its headers, then `headers` ([[name, value]], values
  // texts or Buffers, sent as they are) and, when `body` is given, that request as its one
  // message and the end of the stream; without it the stream never sends a body. Returns the
  // streams' identifiers.
  openStreams(n, path, { body, headers = [] } = {}) {
    const block = headerBlock([
      [':method', 'POST'],
      [':scheme', 'http'],
      [':path', path],
      [':authority', 'dmz-proxy'],
      ['content-type', 'application/grpc'],
      ['te', 'trailers'],
      ...headers,
    ]);
    const message = body ? grpcMessage(body) : null;
    const batch = [];
    const ids = [];
    for (let i = 0; i < n; i++) {
      const id = this.nextStream;
      this.nextStream += 2;
      ids.push(id);
      batch.push(frame(Frame.HEADERS, Flag.END_HEADERS, id, block));
      if (message) batch.push(frame(Frame.DATA, Flag.END_STREAM, id, message));
      if (batch.length >= 2000) this.socket.write(Buffer.concat(batch.splice(0)));
    }
    if (batch.length) this.socket.write(Buffer.concat(batch));
    return ids;
  }

  // Resolves true once the server has ended or reset stream `id`, or closed the connection;
  // false after `ms`.
  async waitEnded(id, ms) {
    const until = Date.now() + ms;
    while (!this.ended.has(id) && !this.closed && !this.goaway) {
      if (Date.now() > until) return false;
      await new Promise((r) => setTimeout(r, 10));
    }
    return true;
  }

  // Opens a stream with the HPACK `block` as its header block, in a HEADERS frame and as many
  // CONTINUATION frames as 16 KiB frames take; `endStream` ends the request with it. Returns the
  // stream's id.
  sendHeaders(block, { endStream = false } = {}) {
    const id = this.nextStream;
    this.nextStream += 2;
    const kMaxFrame = 16384;
    const frames = [];
    for (let at = 0; at === 0 || at < block.length; at += kMaxFrame) {
      const last = at + kMaxFrame >= block.length;
      const flags = (last ? Flag.END_HEADERS : 0) | (at === 0 && endStream ? Flag.END_STREAM : 0);
      frames.push(frame(at === 0 ? Frame.HEADERS : Frame.CONTINUATION, flags, id, block.subarray(at, at + kMaxFrame)));
    }
    this.socket.write(Buffer.concat(frames));
    return id;
  }

  // Lets the server send `bytes` more on stream `id`.
  open(id, bytes) {
    this.socket.write(windowUpdate(id, bytes));
  }

  // Resets stream `id` (CANCEL).
  reset(id) {
    const code = Buffer.alloc(4);
    code.writeUInt32BE(0x8);
    this.socket.write(frame(Frame.RST_STREAM, 0, id, code));
  }

  // Resolves once everything written so far has left this process.
  flushed() {
    return new Promise((resolve) => this.socket.write(Buffer.alloc(0), resolve));
  }

  close() {
    this.socket.destroy();
  }
}

// Calls on connections of their own whose flow-control window is 0: not one byte of an answer
// can leave the proxy. `streams` has by stream its response headers, then (unless its answer is
// held) its status. keep(n, ...) holds n such calls open: each that ends is replaced at once, on
// a new connection once the proxy has sent the current one away. The connections close when `t`
// ends.
class UnreadCalls {
  constructor(t, port) {
    this.port = port;
    this.sessions = [];
    this.streams = [];
    this.keeping = null;
    this.connect();
    t.after(() => this.close());
  }

  connect() {
    const session = http2.connect(`http://127.0.0.1:${this.port}`, { settings: { initialWindowSize: 0 } });
    session.on('error', () => {});
    session.on('goaway', () => (session.gone = true));
    session.on('close', () => (session.gone = true));
    this.sessions.push(session);
    this.session = session;
  }

  call(n, path, request) {
    const body = grpcMessage(request);
    for (let i = 0; i < n; i++) {
      if (this.session.gone || this.session.destroyed) this.connect();
      const seen = { headers: null, status: null };
      this.streams.push(seen);
      const stream = this.session.request({
        ':method': 'POST',
        ':path': path,
        'content-type': 'application/grpc',
        te: 'trailers',
      });
      stream.on('error', () => {});
      stream.on('response', (headers) => {
        seen.headers = headers;
        // A trailers-only answer carries its status in the headers.
        if (headers['grpc-status'] !== undefined) seen.status = headers;
      });
      stream.on('trailers', (trailers) => (seen.status = trailers));
      stream.on('close', () => {
        if (!seen.status) seen.status = { 'grpc-status': `rst ${stream.rstCode}` };
        if (this.keeping) setImmediate(() => this.keeping && this.call(1, this.keeping.path, this.keeping.request));
      });
      stream.end(body);
    }
  }

  keep(n, path, request) {
    this.keeping = { path, request };
    this.call(n, path, request);
  }

  // Streams with response headers and no status yet.
  held() {
    return this.streams.filter((x) => x.headers && !x.status).length;
  }

  close() {
    this.keeping = null;
    for (const session of this.sessions) session.destroy();
  }

  // "held H, ended {"code message": count, ...}", numbers in messages as N.
  describe() {
    const ended = {};
    for (const x of this.streams) {
      if (!x.status) continue;
      const message = decodeURIComponent(x.status['grpc-message'] || '').replace(/\d+/g, 'N');
      const kind = `${x.status['grpc-status']}${message ? ` ${message}` : ''}`;
      ended[kind] = (ended[kind] || 0) + 1;
    }
    return `held ${this.held()}, ended ${JSON.stringify(ended)}`;
  }
}

// `n` connections that send the HTTP/2 preface and empty settings, then nothing; resolves with
// { sockets, closedByServer() } once each is connected (or refused).
async function idleConnections(port, n) {
  const hello = Buffer.concat([kPreface, frame(Frame.SETTINGS, 0, 0)]);
  const sockets = [];
  let closed = 0;
  const opening = [];
  for (let i = 0; i < n; i++) {
    opening.push(
      new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => {
          s.write(hello);
          resolve();
        });
        s.on('error', () => resolve());
        s.on('close', () => closed++);
        s.on('data', () => {});
        sockets.push(s);
      }),
    );
    // Not all at once: the listen backlog would drop connection attempts and slow them down.
    if (opening.length % 200 === 0) await Promise.all(opening.slice(-200));
  }
  await Promise.all(opening);
  return { sockets, closedByServer: () => closed, close: () => sockets.forEach((s) => s.destroy()) };
}

function statusField(pid, name) {
  const m = new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

// The process's resident memory now and its peak so far, in MiB.
function memory(pid) {
  return { rssMiB: statusField(pid, 'VmRSS'), peakMiB: statusField(pid, 'VmHWM') };
}

function descriptors(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

module.exports = { RawH2, UnreadCalls, idleConnections, memory, descriptors, grpcMessage, headerBlock };
