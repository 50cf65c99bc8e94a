'use strict';
// Hostile and faulty peers for the end-to-end tests, and what they cost the proxy.
//
//   const a = require('./attackers');
//   const raw = await a.RawH2.connect(port);           // HTTP/2 frames written by hand
//   raw.openStreams(100000, '/sfu.Sfu/StartEvent');    // HEADERS only, never a body
//   raw.sendHeaders(a.headerBlock([...]), { endStream: true }); // any header block
//   raw.reset(id);                                     // RST_STREAM, CANCEL
//   await a.RawH2.connect(port, [], { tls: {} });     // the same over TLS, ALPN "h2"
//   await a.RawH2.connect(port, [], { host: '::1' }); // another address than 127.0.0.1
//   await raw.waitEnded(id, ms)                        // the server ended or reset stream id
//   raw.returnsWindow = true; raw.open(id, bytes);    // stream windows opened by hand
//   raw.received.get(id)                               // the DATA bytes a stream took
//   raw.sendSettings(2000); raw.settingsAcks           // empty SETTINGS frames, and the ACKs
//   raw.decodesHeaders = true; raw.statusOf(id)        // the server's header lists, decoded
//   raw.onStreamEnd = (id) => ...                      // each stream the server ends or resets
//   await raw.flushed(); raw.close();
//   const idle = await a.idleConnections(port, 5000);  // preface and settings, then silence
//   const unread = new a.UnreadCalls(t, port);         // HTTP/2 connections with a window of 0
//   unread.call(1000, path, request); unread.keep(30, path, request); unread.describe()
//   const b = a.startBystander({ port, path, request });  // a small call every 100 ms
//   (await b.stop()).worstMs                           // in a worker thread of its own
//   const f = a.startRawCallers({ port, connections: 100, streams: 1000, path, body });
//   await f.opened; (await f.report()).kinds; f.close() // in a process of its own
//   a.memory(pid)                                      // { rssMiB, peakMiB } from /proc
//   a.descriptors(pid)                                 // open descriptors from /proc
//
// RawH2 acknowledges the server's settings and answers its pings, as a client must for the
// server to apply its limits, and otherwise ignores every frame it receives; it reads them all,
// so the server never waits on it. It counts RST_STREAM and GOAWAY frames, and the DATA bytes of
// each stream. With `returnsWindow` set, it gives the connection's window back for every DATA
// frame, so that a stream's own window, opened by open(), is all that holds the server back.
// With `decodesHeaders` set before its first stream opens, it decodes the header blocks the
// server sends (HPACK), so that statusOf(id) tells how each stream ended; a block it cannot
// decode ends the decoding, and `headerError` says why.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const http2 = require('node:http2');
const net = require('node:net');
const tls = require('node:tls');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const kPreface = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
const Frame = { DATA: 0, HEADERS: 1, RST_STREAM: 3, SETTINGS: 4, PING: 6, GOAWAY: 7, WINDOW_UPDATE: 8, CONTINUATION: 9 };
const Flag = { END_STREAM: 0x1, ACK: 0x1, END_HEADERS: 0x4, PADDED: 0x8, PRIORITY: 0x20 };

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

// The HPACK static table (name, value), from index 1.
const kStaticTable = [
  [':authority', ''], [':method', 'GET'], [':method', 'POST'], [':path', '/'], [':path', '/index.html'],
  [':scheme', 'http'], [':scheme', 'https'], [':status', '200'], [':status', '204'], [':status', '206'],
  [':status', '304'], [':status', '400'], [':status', '404'], [':status', '500'], ['accept-charset', ''],
  ['accept-encoding', 'gzip, deflate'], ['accept-language', ''], ['accept-ranges', ''], ['accept', ''],
  ['access-control-allow-origin', ''], ['age', ''], ['allow', ''], ['authorization', ''], ['cache-control', ''],
  ['content-disposition', ''], ['content-encoding', ''], ['content-language', ''], ['content-length', ''],
  ['content-location', ''], ['content-range', ''], ['content-type', ''], ['cookie', ''], ['date', ''],
  ['etag', ''], ['expect', ''], ['expires', ''], ['from', ''], ['host', ''], ['if-match', ''],
  ['if-modified-since', ''], ['if-none-match', ''], ['if-range', ''], ['if-unmodified-since', ''],
  ['last-modified', ''], ['link', ''], ['location', ''], ['max-forwards', ''], ['proxy-authenticate', ''],
  ['proxy-authorization', ''], ['range', ''], ['referer', ''], ['refresh', ''], ['retry-after', ''],
  ['server', ''], ['set-cookie', ''], ['strict-transport-security', ''], ['transfer-encoding', ''],
  ['user-agent', ''], ['vary', ''], ['via', ''], ['www-authenticate', ''],
];

// The HPACK Huffman code's lengths for symbols 0 to 256, 'a' for 5 bits to 'z' for 30. The code
// is canonical: codes of one length are consecutive, in symbol order.
const kHuffmanLengths =
  'isxxxxxxxtzxxzxxxxxxxxzxxxxxxxxxbffhibdgffdgdbbbaaabbbbbbbcdkbhfibccccccccccccccccccccccdc' +
  'dioijbkabababbbaccbbbabcbaabccccckgjixprpprrrsrssssststtrstssssqrsrsstrqprrssqsrrtqrssqqrq' +
  'srssprrrsrrsvvporsruvvvwwvtuoqvwwvwtqqvvxwwwptpqrqqsrruuttvsvwvvwwwwwxwwwwwvz';
let huffmanCodes = null;  // by length, a Map from code to symbol

function huffmanDecode(bytes) {
  if (!huffmanCodes) {
    const lengths = Array.from(kHuffmanLengths, (c) => c.charCodeAt(0) - 92);
    const order = lengths.map((_, s) => s).sort((x, y) => lengths[x] - lengths[y] || x - y);
    huffmanCodes = Array.from({ length: 31 }, () => new Map());
    let code = 0;
    order.forEach((s, i) => {
      if (i > 0) code = (code + 1) * 2 ** (lengths[s] - lengths[order[i - 1]]);
      huffmanCodes[lengths[s]].set(code, s);
    });
  }
  const out = [];
  let code = 0;
  let length = 0;
  for (const byte of bytes) {
    for (let bit = 7; bit >= 0; bit--) {
      code = code * 2 + ((byte >> bit) & 1);
      length++;
      const symbol = length <= 30 ? huffmanCodes[length].get(code) : undefined;
      if (symbol === 256 || length > 30) throw new Error('HPACK: bad Huffman string');
      if (symbol !== undefined) {
        out.push(symbol);
        code = 0;
        length = 0;
      }
    }
  }
  return Buffer.from(out).toString('latin1');
}

// Decodes the header blocks of one connection, in order (RFC 7541): the dynamic table lives
// across blocks. Throws on a malformed block.
class HpackDecoder {
  constructor() {
    this.dynamic = [];  // newest first
    this.size = 0;
    this.maxSize = 4096;
  }

  // A list of [name, value].
  decode(block) {
    let at = 0;
    const integer = (prefixBits) => {
      const max = (1 << prefixBits) - 1;
      let n = block[at++] & max;
      if (n < max) return n;
      for (let shift = 0; ; shift += 7) {
        const b = block[at++];
        if (b === undefined || shift > 28) throw new Error('HPACK: bad integer');
        n += (b & 0x7f) * 2 ** shift;
        if (!(b & 0x80)) return n;
      }
    };
    const string = () => {
      const huffman = block[at] & 0x80;
      const length = integer(7);
      if (at + length > block.length) throw new Error('HPACK: string past the block');
      const bytes = block.subarray(at, (at += length));
      return huffman ? huffmanDecode(bytes) : bytes.toString('latin1');
    };
    const entry = (index) => {
      const e = index <= kStaticTable.length ? kStaticTable[index - 1] : this.dynamic[index - kStaticTable.length - 1];
      if (!e || index === 0) throw new Error(`HPACK: no entry ${index}`);
      return e;
    };
    const headers = [];
    while (at < block.length) {
      const b = block[at];
      if (b & 0x80) {
        headers.push(entry(integer(7)));
      } else if (b & 0x40 || !(b & 0x20)) {
        const indexing = b & 0x40;
        const index = integer(indexing ? 6 : 4);
        const name = index ? entry(index)[0] : string();
        const field = [name, string()];
        headers.push(field);
        if (indexing) this.add(field);
      } else {
        this.maxSize = integer(5);
        this.evict();
      }
    }
    return headers;
  }

  add(field) {
    this.dynamic.unshift(field);
    this.size += field[0].length + field[1].length + 32;
    this.evict();
  }

  evict() {
    while (this.size > this.maxSize) {
      const [name, value] = this.dynamic.pop();
      this.size -= name.length + value.length + 32;
    }
  }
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
    this.settingsAcks = 0;
    this.resetCodes = new Map();  // by stream, the code of the server's RST_STREAM
    this.decodesHeaders = false;
    this.headers = new Map();  // by stream, the header lists the server sent, when decodesHeaders
    this.hpack = new HpackDecoder();
    this.headerError = null;  // why decoding stopped, if it did
    this.continued = null;  // a header block still to be continued: { id, parts }
    this.onStreamEnd = null;  // called with the id of each stream the server ends or resets, once
    socket.on('data', (chunk) => this.receive(chunk));
    socket.on('error', () => {});
    this.whenClosed = new Promise((resolve) => socket.on('close', resolve));
    socket.on('close', () => (this.closed = true));
  }

  // Connects, sends the preface with `settings` ([[id, value]]) and waits for the server's own
  // settings, which it acknowledges. With `tls` (options of node's tls.connect), over TLS with
  // ALPN "h2" and the certificate unchecked. `host` is the server's address.
  static connect(port, settings = [], { tls: secure, host = '127.0.0.1' } = {}) {
    return new Promise((resolve, reject) => {
      const socket = secure
        ? tls.connect({ port, host, ALPNProtocols: ['h2'], rejectUnauthorized: false, ...secure })
        : net.connect(port, host);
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
      const endedBefore = this.ended.has(this.pending.readUInt32BE(5) & 0x7fffffff);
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
      if (type === Frame.SETTINGS && flags & Flag.ACK) this.settingsAcks++;
      if (type === Frame.RST_STREAM && length >= 4) this.resetCodes.set(id, payload.readUInt32BE(0));
      if (this.decodesHeaders && (type === Frame.HEADERS || type === Frame.CONTINUATION)) {
        this.takeHeaders(type, flags, id, payload);
      }
      if (type === Frame.DATA && length > 0) {
        this.received.set(id, (this.received.get(id) || 0) + length);
        if (this.returnsWindow) this.socket.write(windowUpdate(0, length));
      }
      if ((type === Frame.HEADERS || type === Frame.DATA) && flags & Flag.END_STREAM) {
        this.ended.add(id);
      }
      if (this.onStreamEnd && !endedBefore && this.ended.has(id)) this.onStreamEnd(id);
      this.pending = this.pending.subarray(9 + length);
    }
  }

  // A HEADERS or CONTINUATION frame's part of a header block; decodes the block once it is whole.
  takeHeaders(type, flags, id, payload) {
    let fragment = payload;
    if (type === Frame.HEADERS) {
      const pad = flags & Flag.PADDED ? fragment[0] : 0;
      fragment = fragment.subarray(flags & Flag.PADDED ? 1 : 0, fragment.length - pad);
      if (flags & Flag.PRIORITY) fragment = fragment.subarray(5);
      this.continued = { id, parts: [] };
    }
    if (!this.continued) return;
    this.continued.parts.push(Buffer.from(fragment));
    if (!(flags & Flag.END_HEADERS)) return;
    const block = Buffer.concat(this.continued.parts);
    this.continued = null;
    let list;
    try {
      list = Object.fromEntries(this.hpack.decode(block));
    } catch (e) {
      // The table is lost with the block: no later block can be decoded.
      this.headerError = `stream ${id}: ${e.message}`;
      this.decodesHeaders = false;
      return;
    }
    if (!this.headers.has(id)) this.headers.set(id, []);
    this.headers.get(id).push(list);
  }

  // How stream `id` ended, with decodesHeaders: "CODE message" from its grpc-status and
  // grpc-message (percent-decoded), "rst CODE" for a reset without a status, "closed" when the
  // connection closed first; null while it is open.
  statusOf(id) {
    const status = (this.headers.get(id) || []).find((x) => x['grpc-status'] !== undefined);
    if (status) {
      let message = status['grpc-message'] || '';
      try {
        message = decodeURIComponent(message);
      } catch (_) {
        // left as sent
      }
      return `${status['grpc-status']}${message ? ` ${message}` : ''}`;
    }
    if (this.resetCodes.has(id)) return `rst ${this.resetCodes.get(id)}`;
    return this.closed ? 'closed' : null;
  }

  // Sends `n` empty SETTINGS frames, each of which the server must acknowledge.
  sendSettings(n) {
    this.socket.write(Buffer.concat(Array.from({ length: n }, () => frame(Frame.SETTINGS, 0, 0))));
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

// A caller that must notice nothing of an attack: in a worker thread of its own (so that the
// attackers on the test's thread do not set its pace), each of `connections` grpc-js clients, on
// a connection of its own, makes one unary call of `path` every `everyMs`, each with
// `deadlineMs`. stop() ends the calls and resolves with { calls, ok, failures ({ "code message":
// count }, numbers as N), latencies (ms, sorted), failedAt (when each failed call began, ms from
// the start), p50Ms, worstMs }; an answer of other than
// `bytes` (when given) is a failure.
function startBystander({ port, path, request, bytes, connections = 1, everyMs = 100, deadlineMs = 2000 }) {
  const worker = new Worker(__filename, {
    workerData: { bystander: { port, path, request: Buffer.from(request), bytes, connections, everyMs, deadlineMs } },
  });
  const result = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`bystander exited with ${code}`)));
  });
  result.catch(() => {});
  return { stop: () => (worker.postMessage('stop'), result) };
}

function runBystander({ port, path, request, bytes, connections, everyMs, deadlineMs }) {
  const grpc = require('@grpc/grpc-js');
  const identity = (b) => b;
  const failures = {};
  const latencies = [];
  const failedAt = [];  // ms from the start, of each call that failed
  const begun = performance.now();
  const inFlight = new Set();
  let calls = 0;
  const clients = Array.from({ length: connections }, () =>
    new grpc.Client(`127.0.0.1:${port}`, grpc.credentials.createInsecure(), {
      'grpc.use_local_subchannel_pool': 1,
      'grpc.max_receive_message_length': -1,
    }),
  );
  const callOnce = (client) => {
    calls++;
    const started = performance.now();
    const done = new Promise((resolve) =>
      client.makeUnaryRequest(path, identity, identity, Buffer.from(request), new grpc.Metadata(),
        { deadline: Date.now() + deadlineMs }, (err, res) => {
          latencies.push(performance.now() - started);
          // grpc-js's deadline texts carry its timings: one kind.
          const deadline = err && err.code === grpc.status.DEADLINE_EXCEEDED;
          const details = deadline ? 'deadline' : err && err.details.replace(/\d+/g, 'N');
          const kind = err ? `${err.code} ${details}`
            : bytes !== undefined && res.length !== bytes ? `OK with ${res.length} bytes` : null;
          if (kind) {
            failures[kind] = (failures[kind] || 0) + 1;
            failedAt.push(Math.round(started - begun));
          }
          resolve();
        }),
    );
    inFlight.add(done);
    done.then(() => inFlight.delete(done));
  };
  const timer = setInterval(() => clients.forEach(callOnce), everyMs);
  clients.forEach(callOnce);
  parentPort.once('message', async () => {
    clearInterval(timer);
    await Promise.all(inFlight);
    for (const c of clients) c.close();
    latencies.sort((x, y) => x - y);
    const failed = Object.values(failures).reduce((x, y) => x + y, 0);
    parentPort.postMessage({
      calls,
      ok: calls - failed,
      failures,
      latencies,
      failedAt,
      p50Ms: latencies.length ? latencies[Math.floor(latencies.length / 2)] : NaN,
      worstMs: latencies.length ? latencies[latencies.length - 1] : NaN,
    });
    parentPort.close();
  });
}

if (!isMainThread && workerData && workerData.bystander) runBystander(workerData.bystander);

// Callers that flood the listener, in a process of their own, so that opening and watching
// their streams takes nothing from the test's thread (the grpc-js cloud, the test's clocks) and
// nothing of theirs waits on it: `connections` RawH2 connections to `port`, one after the other,
// each with a window of 0 and header lists decoded, opening `streams` streams of `path` with
// `body` as their request, reading nothing. `opened` resolves with the ms it took to open them
// all; report() resolves with { kinds (how the streams stand: statusOf, or "open", numbers in
// messages as N, by count), closed, sentAway (connections closed, and sent a GOAWAY) }. close()
// ends the process and with it every connection; it ends when the test's process does too.
function startRawCallers({ port, connections, streams, path, body }) {
  const child = childProcess.fork(__filename, [], {
    env: {
      ...process.env,
      DMZ_RAW_CALLERS: JSON.stringify({ port, connections, streams, path, body: Buffer.from(body).toString('base64') }),
    },
    stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
  });
  const replies = [];
  let openedWith;
  const opened = new Promise((resolve, reject) => {
    openedWith = resolve;
    child.once('error', reject);
    child.once('exit', (code, signal) => reject(new Error(`raw callers exited with ${code ?? signal}`)));
  });
  opened.catch(() => {});
  child.on('message', (m) => {
    if (m.opened !== undefined) openedWith(m.opened);
    else replies.shift()(m);
  });
  return {
    opened,
    report: () => new Promise((resolve) => {
      replies.push(resolve);
      child.send('report');
    }),
    close: () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };
}

async function runRawCallers({ port, connections, streams, path, body }) {
  const request = Buffer.from(body, 'base64');
  const raws = [];
  const ids = [];
  const started = Date.now();
  for (let i = 0; i < connections; i++) {
    const raw = await RawH2.connect(port, [[0x4, 0]]);
    raw.decodesHeaders = true;
    raws.push(raw);
    ids.push(raw.openStreams(streams, path, { body: request }));
  }
  process.send({ opened: Date.now() - started });
  process.on('message', () => {
    const kinds = {};
    raws.forEach((raw, i) => {
      for (const id of ids[i]) {
        const [code, ...message] = (raw.statusOf(id) || 'open').split(' ');
        const kind = [code, ...message.map((x) => x.replace(/\d+/g, 'N'))].join(' ');
        kinds[kind] = (kinds[kind] || 0) + 1;
      }
    });
    process.send({
      kinds,
      closed: raws.filter((x) => x.closed).length,
      sentAway: raws.filter((x) => x.goaway).length,
    });
  });
  process.on('disconnect', () => process.exit(0));
}

if (isMainThread && require.main === module && process.env.DMZ_RAW_CALLERS) {
  runRawCallers(JSON.parse(process.env.DMZ_RAW_CALLERS));
}

module.exports = {
  RawH2,
  UnreadCalls,
  HpackDecoder,
  idleConnections,
  memory,
  descriptors,
  grpcMessage,
  headerBlock,
  startBystander,
  startRawCallers,
};
