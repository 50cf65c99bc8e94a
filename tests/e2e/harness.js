'use strict';
// End-to-end harness: runs the built proxy and the sandbox peers as real processes on loopback.
//
//   const { test } = require('node:test');
//   const h = require('./harness');
//   test('probe', async (t) => {
//     const receiver = await h.startReceiver(t);               // sandbox receiver, free port
//     const ports = await h.freePorts(5);
//     const config = h.proxyConfig({ receiverPort: receiver.port, ports });  // plain object
//     const proxy = await h.startProxy(t, config);             // temp YAML file, then spawn
//     await proxy.ready();                                     // both gRPC listeners serve
//     const res = await h.http({ port: ports.httpInner, path: '/healthCheck' });
//   });
//
// Every process started with a test context `t` is killed (SIGKILL, by its own pid) when that
// test ends, and every one still alive when the test file's process exits. Waits take deadlines
// (default kWaitMs) and reject with what the process printed so far. Binaries come from the
// environment that tests/e2e/CMakeLists.txt sets: DMZ_PROXY_BIN, DMZ_PROXY_VERSIONED_BIN,
// DMZ_SANDBOX_CLOUD_BIN, DMZ_SANDBOX_MEDIA_SERVER_BIN, DMZ_MAKE_CERTS, DMZ_PROTO_DIR (add
// more there).
//
// Helpers: freePorts(n), takePort(t) (a port held busy), tempDir(t), makeCerts(t) /
// makeCertsAsync(t), proxyConfig({receiverPort, ports, datacenter}), serviceNodeID(config),
// http({port, method, path, headers, body, ca}), grpcUnary({port, path, request, metadata}),
// grpcCall({port, path, request, metadata, deadlineMs, credentials}), metadataObject(md),
// varint(n), parseMetrics(text), waitUntil(poll, {emitter, event, ms}).
//
// Proc (from spawnProcess, startReceiver, startProxy):
//   stdout, stderr          arrays of the lines printed so far
//   waitForLine(stream, re) the first line of 'stdout' or 'stderr' matching `re`
//   logs()                  the JSON log lines of stdout, parsed
//   waitForLog(match)       the first log entry whose "msg" matches (RegExp or function of it)
//   waitForExit()           { code, signal } once the process has ended
//   alive(), kill(), stop() (SIGSTOP), resume() (SIGCONT)
// Receiver adds: port, requests() → [{ method, request }], waitForRequests(n, method).
// Proxy adds: configPath, config, ready().

const assert = require('node:assert');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

// The default deadline of every wait; DMZ_E2E_WAIT_MS overrides it on slow machines.
const kWaitMs = Number(process.env.DMZ_E2E_WAIT_MS) || 15000;

const paths = {
  proxy: process.env.DMZ_PROXY_BIN,
  versionedProxy: process.env.DMZ_PROXY_VERSIONED_BIN,
  cloud: process.env.DMZ_SANDBOX_CLOUD_BIN,
  mediaServer: process.env.DMZ_SANDBOX_MEDIA_SERVER_BIN,
  makeCerts: process.env.DMZ_MAKE_CERTS,
  protoDir: process.env.DMZ_PROTO_DIR,
};

const live = new Set();
process.on('exit', () => {
  for (const child of live) {
    try {
      child.kill('SIGKILL');
    } catch (_) {
      // already gone
    }
  }
});

// Resolves with the result of `poll()` once it is not undefined; polls on every `event` of
// `emitter` and at least every 50 ms; rejects after `ms` with `describe()`.
function waitUntil(poll, { emitter, event, ms = kWaitMs, describe = () => '' }) {
  return new Promise((resolve, reject) => {
    let timer;
    let interval;
    let settled = false;
    const check = () => {
      if (settled) return;
      let value;
      try {
        value = poll();
      } catch (e) {
        finish();
        reject(e);
        return;
      }
      if (value !== undefined) {
        finish();
        resolve(value);
      }
    };
    const finish = () => {
      settled = true;
      clearTimeout(timer);
      clearInterval(interval);
      if (emitter) emitter.off(event, check);
    };
    // A busy event loop can run this timer before the output that arrived meanwhile has been
    // read; one last look after the pending I/O tells a late line from a missing one.
    timer = setTimeout(() => {
      clearInterval(interval);
      setImmediate(() => {
        check();
        if (!settled) {
          finish();
          reject(new Error(`timed out after ${ms} ms: ${describe()}`));
        }
      });
    }, ms);
    interval = setInterval(check, 50);
    if (emitter) emitter.on(event, check);
    check();
  });
}

// Starts `file` with `args`; `env` is added to this process's environment (a value of undefined
// removes the variable). Killed when `t` ends. With `ipc`, proc.child.send() and its 'message'
// events carry values to and from it (Node's advanced serialization: Buffers as Buffers).
function spawnProcess(t, file, args = [], { env = {}, name = path.basename(file || '?'), ipc = false } = {}) {
  assert.ok(file, `${name}: binary path not set (run the e2e tests through ctest)`);
  const fullEnv = { ...process.env };
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete fullEnv[k];
    else fullEnv[k] = String(v);
  }
  const child = childProcess.spawn(file, args, {
    env: fullEnv,
    stdio: ['ignore', 'pipe', 'pipe', ...(ipc ? ['ipc'] : [])],
    serialization: ipc ? 'advanced' : 'json',
  });
  live.add(child);
  const proc = new (require('node:events').EventEmitter)();
  proc.setMaxListeners(0);
  proc.name = name;
  proc.child = child;
  proc.pid = child.pid;
  proc.stdout = [];
  proc.stderr = [];
  proc.exit = undefined;
  let spawnError;
  child.on('error', (e) => {
    spawnError = e;
    proc.exit = { code: null, signal: null, error: e };
    live.delete(child);
    proc.emit('change');
  });
  for (const stream of ['stdout', 'stderr']) {
    readline.createInterface({ input: child[stream] }).on('line', (line) => {
      proc[stream].push(line);
      proc.emit('change');
    });
  }
  // 'close' comes after both streams have ended, so every line is in by then.
  child.on('close', (code, signal) => {
    live.delete(child);
    proc.exit = { code, signal };
    proc.emit('change');
  });

  proc.describe = () =>
    `${name} ${spawnError ? `failed to start: ${spawnError.message}` : ''}\n` +
    `--- stdout ---\n${proc.stdout.join('\n')}\n--- stderr ---\n${proc.stderr.join('\n')}`;
  proc.alive = () => proc.exit === undefined;
  proc.kill = () => {
    if (proc.alive()) child.kill('SIGKILL');
  };
  // SIGSTOP and SIGCONT: a frozen process whose kernel keeps its connections and takes new ones.
  // A process stopped when `t` ends is resumed before it is killed.
  proc.stop = () => proc.alive() && child.kill('SIGSTOP');
  proc.resume = () => proc.alive() && child.kill('SIGCONT');
  proc.waitForExit = (ms = kWaitMs) =>
    waitUntil(() => proc.exit, { emitter: proc, event: 'change', ms, describe: proc.describe });
  proc.waitForLine = (stream, re, ms = kWaitMs) =>
    waitUntil(() => proc[stream].find((l) => re.test(l)), {
      emitter: proc,
      event: 'change',
      ms,
      describe: () => `no ${stream} line matching ${re}; ${proc.describe()}`,
    });
  proc.logs = () => {
    const out = [];
    for (const line of proc.stdout) {
      if (!line.startsWith('{')) continue;
      try {
        out.push(JSON.parse(line));
      } catch (_) {
        // not a log line
      }
    }
    return out;
  };
  proc.waitForLog = (match, ms = kWaitMs) => {
    const test = typeof match === 'function' ? match : (msg) => match.test(msg);
    return waitUntil(() => proc.logs().find((e) => typeof e.msg === 'string' && test(e.msg)), {
      emitter: proc,
      event: 'change',
      ms,
      describe: () => `no log line matching ${match}; ${proc.describe()}`,
    });
  };
  if (t) {
    t.after(() => {
      proc.resume();
      proc.kill();
    });
  }
  return proc;
}

// `n` distinct loopback ports that were free a moment ago (all held open at once while chosen).
async function freePorts(n) {
  const servers = [];
  try {
    for (let i = 0; i < n; i++) {
      const s = net.createServer();
      await new Promise((resolve, reject) => {
        s.once('error', reject);
        s.listen(0, '127.0.0.1', resolve);
      });
      servers.push(s);
    }
    return servers.map((s) => s.address().port);
  } finally {
    await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  }
}

// A loopback port held by a listening socket of this process until close().
async function takePort(t) {
  const s = net.createServer();
  await new Promise((resolve, reject) => {
    s.once('error', reject);
    s.listen(0, '127.0.0.1', resolve);
  });
  const close = () => new Promise((r) => (s.listening ? s.close(r) : r()));
  if (t) t.after(close);
  return { port: s.address().port, close };
}

// A fresh temporary folder, removed when `t` ends.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dmz-e2e-'));
  if (t) t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A folder of TLS fixtures made by tests/certs/make-certs.sh (see that script for the file
// names), removed when `t` ends. makeCerts blocks the event loop while the script runs;
// makeCertsAsync resolves with the folder and lets concurrent tests go on meanwhile.
function makeCerts(t) {
  const dir = tempDir(t);
  childProcess.execFileSync(paths.makeCerts, [dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  return dir;
}
function makeCertsAsync(t) {
  const dir = tempDir(t);
  return new Promise((resolve, reject) => {
    childProcess.execFile(paths.makeCerts, [dir], (error, _stdout, stderr) => {
      if (error) reject(new Error(`make-certs.sh failed: ${error.message} ${stderr}`));
      else resolve(dir);
    });
  });
}

// The sandbox cloud (dmz-sandbox-cloud) as the receiver, on a free loopback port; `refuse` makes
// it answer the registrations PermissionDenied, `script` (an object in the format of
// sandbox/mediaGrpc/script.h) answers the cloud services' calls.
async function startReceiver(t, { refuse = false, script } = {}) {
  const args = ['--port', '0'];
  if (refuse) args.push('--refuse');
  if (script) {
    const file = path.join(tempDir(t), 'script.json');
    fs.writeFileSync(file, JSON.stringify(script));
    args.push('--script', file);
  }
  const proc = spawnProcess(t, paths.cloud, args, { name: 'sandbox cloud' });
  const first = await proc.waitForLine('stdout', /^listening on /);
  proc.port = Number(/:(\d+)/.exec(first)[1]);
  proc.requests = () =>
    proc.stdout
      .map((line) => /^(RegisterService|DeRegisterService) (\{.*\})$/.exec(line))
      .filter(Boolean)
      .map((m) => ({ method: m[1], request: JSON.parse(m[2]) }));
  proc.waitForRequests = (n, method = 'RegisterService', ms = kWaitMs) =>
    waitUntil(
      () => {
        const got = proc.requests().filter((r) => r.method === method);
        return got.length >= n ? got : undefined;
      },
      { emitter: proc, event: 'change', ms, describe: () => `${n} ${method}; ${proc.describe()}` },
    );
  return proc;
}

// A complete configuration for loopback: `ports` may name grpcOuter, grpcInner, httpOuter,
// httpInner and pprof; missing ones are 0. An array of five ports is taken in that order.
// HTTP listeners and pprof are enabled when they have a port. Adjust the object as needed.
function proxyConfig({ receiverPort = 0, ports = {}, datacenter = 'dc-e2e' } = {}) {
  if (Array.isArray(ports)) {
    const [grpcOuter, grpcInner, httpOuter, httpInner, pprof] = ports;
    ports = { grpcOuter, grpcInner, httpOuter, httpInner, pprof };
  }
  const httpSection = (port) => ({
    isEnabled: Boolean(port),
    protocol: 'http',
    host: '127.0.0.1',
    port: port || 0,
    tlsEnabled: false,
  });
  return {
    mode: 'PROD',
    logicalDatacenter: datacenter,
    organizationID: 'org-e2e',
    logging: { level: -1, writeToFile: false, logsFilePath: '' },
    innerHealthChecker: {
      checkPeriod: 1000,
      faultLimit: 3,
      reRegister: { isEnabled: false, frequency: 0 },
    },
    pprof: { isEnabled: Boolean(ports.pprof), host: '127.0.0.1', port: ports.pprof || 0 },
    httpOuter: httpSection(ports.httpOuter),
    httpInner: httpSection(ports.httpInner),
    grpcOuter: {
      host: '127.0.0.1',
      publicHost: 'proxy.e2e.test',
      port: ports.grpcOuter || 0,
      tlsEnabled: false,
    },
    grpcInner: { host: '127.0.0.1', port: ports.grpcInner || 0, tlsEnabled: false },
    cloudGateway: { host: '127.0.0.1', port: receiverPort, tlsEnabled: false, skipTlsVerify: false },
  };
}

// The proxy's ServiceNodeID for `config`.
function serviceNodeID(config) {
  return `${config.grpcOuter.host}:${config.grpcOuter.port}_${config.logicalDatacenter}`;
}

// Writes `config` (JSON is YAML) to a temporary file and starts the proxy with "-config" on it.
// `bin` picks another binary (paths.versionedProxy); `args` replaces the command line; `wrap`
// is a command that runs the proxy in its own process (['prlimit', '--nofile=1024:1024', '--']).
function startProxy(t, config, { env = {}, args, bin = paths.proxy, wrap = [] } = {}) {
  const dir = tempDir(t);
  const configPath = path.join(dir, 'config.yaml');
  fs.writeFileSync(configPath, JSON.stringify(config, null, 2));
  const command = [...wrap, bin, ...(args || ['-config', configPath])];
  const proc = spawnProcess(t, command[0], command.slice(1), { env, name: 'dmz-proxy' });
  proc.configPath = configPath;
  proc.config = config;
  // Both gRPC listeners serve, and each enabled HTTP listener has printed its start line.
  proc.ready = async (ms = kWaitMs) => {
    const waits = [
      proc.waitForLog(/^serve outer grpc on /, ms),
      proc.waitForLog(/^serve inner grpc on /, ms),
    ];
    for (const section of ['httpOuter', 'httpInner']) {
      const c = config[section];
      if (c && c.isEnabled) {
        const re = new RegExp(`^⇨ https? server started on .*:${c.port}$`);
        waits.push(proc.waitForLine('stdout', re, ms));
      }
    }
    await Promise.all(waits);
    return proc;
  };
  return proc;
}

// One HTTP/1.1 request on a fresh connection; HTTPS when `ca` (PEM text of the trusted
// authority) is given. Resolves { status, headers, body } (body a string; header names in lower
// case).
function httpRequest({ port, host = '127.0.0.1', method = 'GET', path: p = '/', headers = {}, body, ca, ms = kWaitMs }) {
  const transport = ca === undefined ? http : https;
  return new Promise((resolve, reject) => {
    const req = transport.request(
      { host, port, method, path: p, headers, agent: false, timeout: ms, ca },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }),
        );
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`HTTP ${method} ${p} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// One unary gRPC call with grpc-js, plaintext unless `credentials` is given: `request` is the
// encoded message (a Buffer). Resolves { error, response, metadata } where error is null or
// grpc-js's ServiceError (code, details) and metadata is the response header.
function grpcUnary({ port, host = '127.0.0.1', path: p, request = Buffer.alloc(0), metadata, credentials, ms = kWaitMs }) {
  const grpc = require('@grpc/grpc-js');
  const client = new grpc.Client(`${host}:${port}`, credentials || grpc.credentials.createInsecure());
  return new Promise((resolve) => {
    let header;
    const call = client.makeUnaryRequest(
      p,
      (b) => b,
      (b) => b,
      request,
      metadata || new grpc.Metadata(),
      { deadline: Date.now() + ms },
      (error, response) => {
        client.close();
        resolve({ error, response, metadata: header });
      },
    );
    call.on('metadata', (m) => (header = m));
  });
}

// Metadata as { key: [values] }, binary values in base64.
function metadataObject(md) {
  const out = {};
  for (const [key, values] of Object.entries(md ? md.toJSON() : {})) {
    out[key] = values.map((v) => (Buffer.isBuffer(v) ? v.toString('base64') : String(v)));
  }
  return out;
}

// One unary call with grpc-js on raw bytes: `request` is the encoded message, `metadata` is
// { key: value or [values] } (Buffers for "-bin" keys). Resolves { code, details, response
// (Buffer or null), headers, trailers } with metadata as metadataObject gives it.
// `client` makes the call on that client's connection and leaves it open; without one the call
// has a connection of its own, closed after it.
function grpcCall({ port, host = '127.0.0.1', path: p, request, metadata = {}, deadlineMs = 10000, credentials, options = {}, client: shared }) {
  const grpc = require('@grpc/grpc-js');
  const client =
    shared || new grpc.Client(`${host}:${port}`, credentials || grpc.credentials.createInsecure(), options);
  const md = new grpc.Metadata();
  for (const [k, v] of Object.entries(metadata)) {
    for (const one of Array.isArray(v) ? v : [v]) md.add(k, one);
  }
  return new Promise((resolve) => {
    const result = { code: null, details: '', response: null, headers: {}, trailers: {} };
    const identity = (b) => b;
    const call = client.makeUnaryRequest(p, identity, identity, request, md, { deadline: Date.now() + deadlineMs }, (err, response) => {
      if (!err) result.response = response;
    });
    call.on('metadata', (m) => (result.headers = metadataObject(m)));
    call.on('status', (status) => {
      result.code = status.code;
      result.details = status.details;
      result.trailers = metadataObject(status.metadata);
      setImmediate(() => {
        if (!shared) client.close();
        resolve(result);
      });
    });
  });
}

// The base-128 varint of `n`, as protobuf encodes lengths and numbers.
function varint(n) {
  const out = [];
  while (n >= 0x80) {
    out.push((n & 0x7f) | 0x80);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return Buffer.from(out);
}

// Parses the Prometheus text format into [{ name, labels, value }].
function parseMetrics(text) {
  const out = [];
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)/.exec(line);
    if (!m) continue;
    const labels = {};
    const re = /([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g;
    for (let l; (l = re.exec(m[2] || '')); ) labels[l[1]] = l[2];
    out.push({ name: m[1], labels, value: Number(m[3]) });
  }
  return out;
}

// Resolves once `port` takes connections on 127.0.0.1; rejects once `proc` (a Proc) has ended or
// after kWaitMs.
async function listening(port, proc) {
  const until = Date.now() + kWaitMs;
  for (;;) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.destroy();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    if (!proc.alive() || Date.now() > until) throw new Error(`port ${port} not listening; ${proc.describe()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Resolves true once `poll()` is true, false after `ms`.
async function settles(poll, ms) {
  const until = Date.now() + ms;
  while (!poll()) {
    if (Date.now() > until) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
}

// A grpc-js client of 127.0.0.1:`port` with a connection of its own and no receive limit, closed
// when `t` ends (if given).
function grpcJsClient(t, port) {
  const grpc = require('@grpc/grpc-js');
  const c = new grpc.Client(`127.0.0.1:${port}`, grpc.credentials.createInsecure(), {
    'grpc.use_local_subchannel_pool': 1,
    'grpc.max_receive_message_length': -1,
  });
  if (t) t.after(() => c.close());
  return c;
}

// Runs `file` under node as a server process named `name`, killed when `t` ends, with `script`
// (written to a file) and `args` after it. The process prints "listening on HOST:PORT" first,
// then "counts JSON" lines. Resolves with the Proc and its port, counts() (its latest report,
// `none` before the first) and waitForCounts(predicate, ms).
async function startCountingServer(t, { file, name, script, args = [], none }) {
  const scriptFile = path.join(tempDir(t), 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const proc = spawnProcess(t, process.execPath, [file, scriptFile, ...args], { name });
  const first = await proc.waitForLine('stdout', /^listening on /);
  proc.port = Number(/:(\d+)$/.exec(first)[1]);
  let latest = JSON.parse(JSON.stringify(none));
  let seen = 0;
  proc.counts = () => {
    for (; seen < proc.stdout.length; seen++) {
      const line = proc.stdout[seen];
      if (line.startsWith('counts ')) latest = JSON.parse(line.slice(7));
    }
    return latest;
  };
  proc.waitForCounts = (predicate, ms) =>
    waitUntil(() => (predicate(proc.counts()) ? proc.counts() : undefined), {
      emitter: proc,
      event: 'change',
      ms,
      describe: () => `${name} counts ${JSON.stringify(proc.counts())}; ${proc.describe()}`,
    });
  return proc;
}

module.exports = {
  kWaitMs,
  paths,
  waitUntil,
  spawnProcess,
  freePorts,
  takePort,
  tempDir,
  makeCerts,
  makeCertsAsync,
  startReceiver,
  proxyConfig,
  serviceNodeID,
  startProxy,
  http: httpRequest,
  grpcUnary,
  grpcCall,
  metadataObject,
  varint,
  parseMetrics,
  listening,
  settles,
  grpcJsClient,
  startCountingServer,
};
