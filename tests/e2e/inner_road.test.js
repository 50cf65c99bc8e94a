'use strict';
// The inner road through the real binary: grpc-js as the on-premises caller, and a recording
// grpc-js stand-in for the cloud gateway (cloud.js) that also answers the proxy's own
// registration.

const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const grpc = require('@grpc/grpc-js');
const a = require('./attackers');
const h = require('./harness');
const { startCloud, methodAt, pathsOf } = require('./cloud');

// The keys in the README's table of metadata keys that gRPC C++ owns.
function ownedMetadataKeys() {
  const readme = fs.readFileSync(path.join(__dirname, '..', '..', 'README.md'), 'utf8');
  const section = readme.split('\n## ').find((s) => s.startsWith('Caller metadata on the inner side'));
  assert.ok(section, "the README's section on caller metadata");
  const keys = new Set();
  for (const line of section.split('\n')) {
    if (!line.startsWith('| `')) continue;
    for (const m of line.split('|')[1].matchAll(/`([^`]+)`/g)) keys.add(m[1]);
  }
  return keys;
}

// What the inner listener serves, with each service's logger and the methods it forwards.
const kServed = {
  'dmz_proxy.DmzProxyInner': { logger: 'grpc-inner-server', forwarded: [] },
  'mediacontroller.mediacontroller': {
    logger: 'grpc-mk-inner-server',
    forwarded: [
      'RestartDeadAudiohub', 'GetTechTurnsSFUOfferer', 'UserMediaConnected', 'AddOutputSipTranslator',
      'RemoveOutputSipTranslator', 'RequestKeyFrameSipTranslator', 'SetBitrateSipTranslator',
      'SetVideoOutputParamsSipTranslator', 'SetOutputLiveSipTranslator', 'StartCall', 'CancelCall',
      'AddVideoOutputTransServer', 'RemoveOutputTransServer', 'RequestKeyFrameTransServer',
      'SetBitrateTransServer', 'SetVideoOutputParamsTransServer', 'SetOutputLiveTransServer',
      'ChangeNoiseSuppressionStateSFU', 'ConnectToAnotherSFU', 'ConnectAnotherAudiohub',
      'StartSpeechRecord', 'StopSpeechRecord',
    ],
  },
  'proto.ApiClients': {
    logger: 'grpc-capi-inner-server',
    forwarded: [
      'GetEventByID', 'GetEventBySipNumber', 'GetUserByID', 'GetUserForSIP', 'GetEventBySlug',
      'GetEventIDBySipNumber', 'GetTicket', 'GetTechUser', 'IsRequiredAccessCode', 'CheckAccessCode',
      'GetAccessCode', 'RecordGetByID', 'RecordCreate', 'RecordConvertTaskGetByID',
      'RecordConvertTaskFetch', 'RecordConvertTaskCreate', 'RecordConvertTaskUpdateStatus',
      'RecordsCleanExpiredConvertTasks', 'RecordConvertTaskSetS3SourcePath',
      'RecordConvertTaskSetRecordEndAt', 'RecordConvertTaskDelete', 'SendRecordLinkToEmail',
      'CheckRecordTicket', 'RecordSpeechTaskCreate', 'RecordSpeechTaskUpdate', 'TranslationCreate',
      'TranslationEndedSuccessfully', 'TranslationEndedWithError',
    ],
  },
  'st_users_service.TechAuthentication': {
    logger: 'grpc-tech-auth-service-inner-server',
    forwarded: ['GetTechCreateIfNotExists'],
  },
  'api_video.Api': {
    logger: 'grpc-api-orvo-video-inner-server',
    forwarded: [
      'CreateRecord', 'AddRecordFile', 'UpdateRecordMeta', 'CreatePreview', 'UpdateRecordSize',
      'UpdateRecordS3DirPath', 'GetRecord', 'CreateLogo', 'SetRecordSourceCryptoColumns',
      'SetRecordHlsCryptoColumns', 'CreateBanner', 'GetUserIDByToken', 'HasAccessToRecord',
      'UpdateSubtitlesS3Path', 'UpdateSubtitlesSummarizationS3Path', 'GetRecordPreview',
      'GetChannelLogo', 'GetChannelBanner', 'GetChannel', 'CanUserEditChannel',
      'DeleteUploadedPreviewsForRecord', 'DeleteBannerByChannelID', 'DeleteLogoByChannelID',
      'GetRecordLinksByEventID', 'GetRecordSprites', 'GetRecordFileByRecordID', 'UpdateRecordFileData',
      'GetPlaylistByID', 'DeletePreviewsForPlaylist', 'CreatePlaylistPreview', 'GetPlaylistPreview',
      'GetPlaylistPreviewByID', 'GetOrgsStats',
    ],
  },
  'orvo_video_task_service.Task': {
    logger: 'grpc-task-service-orvo-video-inner-server',
    forwarded: [
      'CreateTask', 'CreateCustomTask', 'GetMaxDateSourceCreatedAt', 'GetSourceRecordIDByRecordID',
      'GetConvertTasksQuality', 'UpdateTaskStatusSuccess', 'UpdateTaskStatusProcessing',
      'UpdateTaskStatusError', 'FetchTask', 'FetchCustomTask', 'UpdateS3SourcePath',
      'GetConvertTaskQualities', 'UpdateConvertTaskQualityStatus', 'GetMiniTasksByRecordIDs',
      'IsExistBySourceRecordID', 'GetCustomTaskByID',
    ],
  },
  'st_audit_service.AuditService': { logger: 'grpc-audit-service-inner-esrver', forwarded: ['Hit'] },
};

// Field 1999 as a varint `v`: a field that no schema defines.
const unknownField = (v) => Buffer.from([0xf8, 0x7c, v]);

// A TechAuthResponse of `fields` whose Token holds `tokens` and the unknown field 1999 = 5.
function techAuthWithToken(fields, tokens) {
  const m = methodAt('/st_users_service.TechAuthentication/GetTechCreateIfNotExists');
  const withToken = m.responseSerialize({ Token: tokens });
  assert.strictEqual(withToken[0], 0x12);  // Token: field 2, one length byte
  const token = Buffer.concat([withToken.subarray(2), unknownField(5)]);
  return Buffer.concat([m.responseSerialize(fields), Buffer.from([0x12, token.length]), token]);
}

const kProcessingTimeHeaders = ['ishybridmetricsenabled', 'hybridremoterequestprocessingtimens'];

// A server-streaming call; resolves { code, details, messages }.
function streamCall({ port, path: p, request }) {
  const client = new grpc.Client(`127.0.0.1:${port}`, grpc.credentials.createInsecure());
  return new Promise((resolve) => {
    const messages = [];
    const identity = (b) => b;
    const call = client.makeServerStreamRequest(p, identity, identity, request, new grpc.Metadata(), {
      deadline: Date.now() + h.kWaitMs,
    });
    call.on('data', (m) => messages.push(m));
    call.on('error', () => {});
    call.on('status', (status) => {
      client.close();
      resolve({ code: status.code, details: status.details, messages });
    });
  });
}

// Runs `fn` over `items`, at most `n` at once.
async function inBatches(items, n, fn) {
  for (let i = 0; i < items.length; i += n) {
    await Promise.all(items.slice(i, i + n).map(fn));
  }
}

// Resolves with the first value of `poll()` (which may be async) that is not undefined, polling
// every 100 ms; rejects after `ms`.
async function eventually(poll, { ms = h.kWaitMs, describe = () => '' } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await poll();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting: ${describe()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The first log entry after the `since`-th whose "msg" passes `match`.
const waitForLogSince = (proxy, since, match) =>
  h.waitUntil(() => proxy.logs().slice(since).find((e) => typeof e.msg === 'string' && match(e.msg)), {
    emitter: proxy,
    event: 'change',
    describe: () => `no log line matching ${match} after line ${since}; ${proxy.describe()}`,
  });

// The proxy against `cloud`, with `adjust` applied to its configuration; resolves once it serves.
async function startProxyFor(t, cloud, adjust = () => {}) {
  const ports = await h.freePorts(2);
  const config = h.proxyConfig({ receiverPort: cloud.port, ports: { grpcOuter: ports[0], grpcInner: ports[1] } });
  adjust(config);
  const proxy = h.startProxy(t, config);
  await proxy.ready();
  proxy.inner = config.grpcInner.port;
  return proxy;
}

describe('the inner road', () => {
  let cloud;
  let proxy;

  before(async () => {
    cloud = await startCloud(null);
    proxy = await startProxyFor(null, cloud);
  });
  after(async () => {
    proxy.kill();
    await cloud.close();
  });

  test('every path of the seven services is forwarded unchanged or answered unimplemented', async () => {
    cloud.clear();
    const reply = unknownField(7);
    cloud.setAnswer('*', { response: reply });
    const logsBefore = proxy.logs().length;
    const paths = [];
    for (const [service, served] of Object.entries(kServed)) {
      for (const p of pathsOf(service)) {
        const method = p.slice(p.lastIndexOf('/') + 1);
        paths.push({ path: p, service, method, forwarded: served.forwarded.includes(method) });
      }
    }
    assert.strictEqual(paths.length, 221);
    assert.strictEqual(paths.filter((p) => p.forwarded).length, 101);

    const request = unknownField(42);
    const results = new Map();
    await inBatches(paths, 16, async (p) => {
      const streaming = methodAt(p.path).responseStream;
      const r = streaming
        ? await streamCall({ port: proxy.inner, path: p.path, request })
        : await h.grpcCall({ port: proxy.inner, path: p.path, request });
      results.set(p.path, r);
    });

    for (const p of paths) {
      const r = results.get(p.path);
      const received = cloud.calls(p.path);
      if (p.forwarded) {
        assert.strictEqual(r.code, 0, `${p.path}: ${r.details}`);
        assert.deepStrictEqual(r.response, reply, p.path);
        assert.strictEqual(received.length, 1, p.path);
        if (p.method !== 'GetUserForSIP') {
          assert.deepStrictEqual(received[0].request, request, `${p.path}: request bytes changed`);
        }
      } else {
        assert.strictEqual(r.code, grpc.status.UNIMPLEMENTED, p.path);
        assert.strictEqual(r.details, `method ${p.method} not implemented`, p.path);
        assert.strictEqual(received.length, 0, `${p.path} reached the cloud`);
        if (r.messages) assert.strictEqual(r.messages.length, 0, p.path);
      }
    }
    assert.strictEqual(cloud.calls().length, 101);

    // One Info line per forwarded call, through its service's logger; nothing else was logged.
    const lines = await h.waitUntil(
      () => {
        const got = proxy.logs().slice(logsBefore);
        return got.length >= 101 ? got : undefined;
      },
      { emitter: proxy, event: 'change', describe: () => 'the result lines' },
    );
    const want = paths
      .filter((p) => p.forwarded)
      .map((p) => `[INFO] [${kServed[p.service].logger}] [${p.method}] proxy call result: 1999: 7, err: <nil>`)
      .sort();
    const got = lines.map((e) => `${e.level} ${e.logger} ${e.msg}`).sort();
    assert.deepStrictEqual(got, want);
  });

  test('metadata: the caller entries travel, the caller user-agent does not, the deadline holds', async () => {
    cloud.clear();
    const bin = Buffer.from([0x00, 0xff, 0x10]);
    const r = await h.grpcCall({
      port: proxy.inner,
      path: '/proto.ApiClients/GetTicket',
      request: Buffer.alloc(0),
      metadata: { 'x-custom': 'v1', 'x-twice': ['a', 'b'], 'x-trace-bin': bin, authorization: 'Bearer t' },
      deadlineMs: 2000,
    });
    assert.strictEqual(r.code, 0, r.details);
    const [call] = cloud.calls('/proto.ApiClients/GetTicket');
    assert.deepStrictEqual(call.metadata['x-custom'], ['v1']);
    // Node's HTTP/2 layer joins the fields of a repeated key into one value.
    assert.deepStrictEqual(call.metadata['x-twice'].join(', ').split(', '), ['a', 'b']);
    assert.deepStrictEqual(call.metadata['x-trace-bin'], [bin]);
    assert.deepStrictEqual(call.metadata.authorization, ['Bearer t']);
    for (const ua of call.metadata['user-agent'] || []) {
      assert.doesNotMatch(ua, /grpc-node-js/, 'the caller user-agent was passed on');
    }
    // Each hop counts the time left from its own arrival, so the cloud's time left bounds it.
    const left = call.deadline - call.arrived;
    assert.ok(left > 0 && left <= 2000, `the cloud had ${left} ms left of the caller's 2000`);
  });

  test('metadata: every entry but the reserved names and the keys gRPC C++ owns; no value stops the process', async () => {
    cloud.clear();
    const owned = ownedMetadataKeys();
    assert.ok(owned.has('grpc-accept-encoding') && owned.has('grpclb_client_stats'), [...owned].join());
    const reserved = ['content-type', 'user-agent', 'te', 'grpc-timeout', 'grpc-encoding', 'grpc-message', 'grpc-message-type', 'grpc-status'];
    const b64 = (bytes) => Buffer.from(bytes).toString('base64');
    // Each key with a good value, then values that are bad for it. The grpc- keys are those that
    // gRPC C++'s libraries name, and grpc-status-details-bin of its C++ layer.
    const rows = [
      ['x-custom', 'v1', [Buffer.from([0x00]), Buffer.from([0xff]), 'a\nb']],
      ['grpc-custom', 'v2', [Buffer.from([0x7f])]],
      ['grpc-custom-bin', b64([0, 1, 0xff]), ['!!!']],
      ['grpc-trace-bin', b64([0, 1, 2, 3]), ['!!!', Buffer.from([0xff])]],
      ['grpc-tags-bin', b64([0, 1]), ['!!!']],
      ['grpc-server-stats-bin', b64([0, 1]), ['!!!']],
      ['grpc-status-details-bin', b64([8, 5]), ['!!!']],
      ['grpc-previous-rpc-attempts', '2', ['abc', '-1', '99999999999999999999']],
      ['grpc-retry-pushback-ms', '100', ['x', '-5']],
      ['grpc-accept-encoding', 'gzip', [',,', 'bogus']],
      ['grpc-internal-encoding-request', 'gzip', ['bogus']],
      ['lb-token', 'tok', ['']],
      ['lb-cost-bin', b64([0, 0, 0, 0, 0, 0, 0xf0, 0x3f]), [b64([1])]],
      ['endpoint-load-metrics-bin', b64([0x0a, 0x00]), ['!!!']],
      ['grpclb_client_stats', 'x', ['']],
      ['content-length', '5', ['x']],
      ['host', 'example.org', ['', 'a b']],
      ['user-agent', 'caller/1.0', ['']],
      ['te', 'trailers', ['gzip']],
      ['content-type', 'application/grpc+proto', ['text/plain']],
      ['grpc-timeout', '5S', ['bogus', '99999999999S']],
      ['grpc-encoding', 'identity', ['bogus']],
      ['grpc-message', 'm', ['%zz']],
      ['grpc-message-type', 't', ['']],
      ['grpc-status', '0', ['x', '99']],
    ];
    const p = '/proto.ApiClients/GetTicket';
    const sent = [];
    for (const [key, good, bad] of rows) {
      for (const [i, value] of [good, ...bad].entries()) {
        const id = String(sent.length);
        sent.push({ id, key, value, good: i === 0 });
        // A connection each: the proxy may close one over a header it refuses.
        const raw = await a.RawH2.connect(proxy.inner);
        const [stream] = raw.openStreams(1, p, { body: Buffer.alloc(0), headers: [['x-case', id], [key, value]] });
        const ended = await raw.waitEnded(stream, h.kWaitMs);
        raw.close();
        assert.ok(ended, `${key}: ${JSON.stringify(value)} got no answer`);
      }
    }
    const caseOf = (c) => (c.metadata['x-case'] || [])[0];
    assert.ok(proxy.alive(), 'a metadata entry stopped the proxy');
    const received = new Map(cloud.calls(p).map((c) => [caseOf(c), c.metadata]));
    for (const s of sent.filter((x) => x.good)) {
      const md = received.get(s.id);
      const got = md && md[s.key];
      const want = s.key.endsWith('-bin') ? Buffer.from(s.value, 'base64') : s.value;
      const arrived = got !== undefined && got.length === 1 && Buffer.from(got[0]).equals(Buffer.from(want));
      if (reserved.includes(s.key) || owned.has(s.key)) {
        assert.ok(!arrived, `${s.key} reached the cloud as the caller sent it`);
      } else {
        assert.ok(md, `the call with ${s.key} did not reach the cloud`);
        assert.ok(arrived, `${s.key}: the cloud got ${JSON.stringify(got)}; not in the README's list`);
      }
    }
    // The proxy serves on.
    const r = await h.grpcCall({ port: proxy.inner, path: p, request: Buffer.alloc(0), metadata: { 'grpc-custom': 'after' } });
    assert.strictEqual(r.code, 0, r.details);
  });

  test('GetUserForSIP reaches the cloud with the configured organisation', async () => {
    const p = '/proto.ApiClients/GetUserForSIP';
    const m = methodAt(p);
    const rows = [
      { name: 'another organisation', org: 'caller-org' },
      { name: 'no organisation', org: undefined },
    ];
    for (const row of rows) {
      cloud.clear();
      const fields = { FromUsername: 'sip-user', IsFromPSTN: true, Role: 'FROM_PSTN' };
      if (row.org !== undefined) fields.OrganizationID = row.org;
      const request = Buffer.concat([m.requestSerialize(fields), unknownField(9)]);
      const r = await h.grpcCall({ port: proxy.inner, path: p, request });
      assert.strictEqual(r.code, 0, `${row.name}: ${r.details}`);
      const [call] = cloud.calls(p);
      const got = m.requestDeserialize(call.request);
      assert.deepStrictEqual(
        { ...got },
        { ...fields, OrganizationID: 'org-e2e' },
        row.name,
      );
      assert.ok(call.request.includes(unknownField(9)), `${row.name}: the unknown field was lost`);
    }
  });

  test('GetUserForSIP with an empty configured organisation sends none', async (t) => {
    const ownCloud = await startCloud(t);
    const p2 = await startProxyFor(t, ownCloud, (c) => (c.organizationID = ''));
    const p = '/proto.ApiClients/GetUserForSIP';
    const m = methodAt(p);
    const request = m.requestSerialize({ OrganizationID: 'caller-org', FromUsername: 'u', Role: 'DEVICE' });
    const r = await h.grpcCall({ port: p2.inner, path: p, request });
    assert.strictEqual(r.code, 0, r.details);
    const [call] = ownCloud.calls(p);
    assert.deepStrictEqual({ ...m.requestDeserialize(call.request) }, { FromUsername: 'u', Role: 'DEVICE' });
    assert.deepStrictEqual(call.request, m.requestSerialize({ FromUsername: 'u', Role: 'DEVICE' }));
  });

  test('answers and errors come back unchanged, without processing-time headers', async () => {
    cloud.clear();
    const details = Buffer.from([0x08, 0x05, 0x12, 0x03, 0x61, 0x62, 0x63, 0x00, 0xff]);
    const answer = Buffer.concat([methodAt('/proto.ApiClients/GetTicket').responseSerialize({}), unknownField(3)]);
    cloud.setAnswer('/proto.ApiClients/GetTicket', { response: answer });
    cloud.setAnswer('/proto.ApiClients/GetUserByID', { code: grpc.status.NOT_FOUND, message: 'no such user', details });
    const ok = await h.grpcCall({ port: proxy.inner, path: '/proto.ApiClients/GetTicket', request: Buffer.alloc(0) });
    assert.strictEqual(ok.code, 0);
    assert.deepStrictEqual(ok.response, answer);
    const failed = await h.grpcCall({ port: proxy.inner, path: '/proto.ApiClients/GetUserByID', request: Buffer.alloc(0) });
    assert.strictEqual(failed.code, grpc.status.NOT_FOUND);
    assert.strictEqual(failed.details, 'no such user');
    assert.deepStrictEqual(failed.trailers['grpc-status-details-bin'], [details.toString('base64')]);
    const unimplemented = await h.grpcCall({ port: proxy.inner, path: '/proto.ApiClients/CreateEvent', request: Buffer.alloc(0) });
    assert.strictEqual(unimplemented.code, grpc.status.UNIMPLEMENTED);
    for (const r of [ok, failed, unimplemented]) {
      for (const key of kProcessingTimeHeaders) {
        assert.strictEqual(r.headers[key], undefined, `${key} on an inner answer`);
        assert.strictEqual(r.trailers[key], undefined, `${key} on an inner answer`);
      }
    }
  });

  test('result lines: an empty answer and a cloud error', async () => {
    cloud.clear();
    cloud.setAnswer('/proto.ApiClients/GetTicket', { code: grpc.status.NOT_FOUND, message: 'no ticket' });
    const rows = [
      {
        path: '/st_audit_service.AuditService/Hit',
        logger: '[grpc-audit-service-inner-esrver]',
        msg: '[Hit] proxy call result: , err: <nil>',
        code: 0,
      },
      {
        path: '/mediacontroller.mediacontroller/SetBitrateTransServer',
        logger: '[grpc-mk-inner-server]',
        msg: '[SetBitrateTransServer] proxy call result: , err: <nil>',
        code: 0,
      },
      {
        path: '/proto.ApiClients/GetTicket',
        logger: '[grpc-capi-inner-server]',
        msg: '[GetTicket] proxy call result: <nil>, err: rpc error: code = NotFound desc = no ticket',
        code: grpc.status.NOT_FOUND,
      },
    ];
    for (const row of rows) {
      const since = proxy.logs().length;
      const r = await h.grpcCall({ port: proxy.inner, path: row.path, request: Buffer.alloc(0) });
      assert.strictEqual(r.code, row.code, row.path);
      const entry = await waitForLogSince(proxy, since, (msg) => msg === row.msg);
      assert.strictEqual(entry.level, '[INFO]');
      assert.strictEqual(entry.logger, row.logger);
    }
  });

  test('cloud answers that do not decode: Internal for the caller and a failure line', async () => {
    cloud.clear();
    const unmarshal =
      'grpc: failed to unmarshal the received message: proto: cannot parse invalid wire-format data';
    const garbage = Buffer.from([0xff, 0xff, 0xff]);
    const rows = [
      { name: 'garbage bytes', path: '/proto.ApiClients/GetTicket', answer: { response: garbage }, details: unmarshal },
      {
        name: 'invalid UTF-8 in a string field',
        path: '/proto.ApiClients/GetTicket',
        answer: { response: Buffer.from([0x0a, 0x02, 0xff, 0xfe]) },
        details: unmarshal,
      },
      { name: 'garbage as an empty message', path: '/st_audit_service.AuditService/Hit', answer: { response: garbage }, details: unmarshal },
      {
        name: 'OK with no message',
        path: '/proto.ApiClients/GetTicket',
        answer: { noMessage: true },
        details: 'No message returned for unary request',
      },
    ];
    const first = proxy.logs().length;
    for (const row of rows) {
      cloud.setAnswer(row.path, row.answer);
      const since = proxy.logs().length;
      const r = await h.grpcCall({ port: proxy.inner, path: row.path, request: Buffer.alloc(0) });
      assert.strictEqual(r.code, grpc.status.INTERNAL, `${row.name}: ${r.details}`);
      assert.strictEqual(r.details, row.details, row.name);
      assert.strictEqual(r.response, null, row.name);
      const method = row.path.slice(row.path.lastIndexOf('/') + 1);
      const line = await waitForLogSince(proxy, since, (msg) => msg.startsWith(`[${method}] proxy call result: `));
      assert.strictEqual(
        line.msg,
        `[${method}] proxy call result: <nil>, err: rpc error: code = Internal desc = ${row.details}`,
        row.name,
      );
      assert.strictEqual(line.level, '[INFO]', row.name);
    }
    assert.strictEqual(cloud.calls().length, rows.length);
    const successes = proxy.logs().slice(first).filter((e) => / proxy call result: .*, err: <nil>$/.test(e.msg));
    assert.deepStrictEqual(successes, []);
  });

  test('credential values reach the caller and never the log', async () => {
    cloud.clear();
    const user = { id: 'user-17', login: 'alice' };
    const event = { id: 'event-5', title: 'Board meeting', pstn: { Number: '+4930100200', PIN: 918273 } };
    const record = { id: 'record-3', event_id: 'event-5', file_enc_key: 'S3CR3T-rec-key', file_enc_iv: 'S3CR3T-rec-iv' };
    const task = { id: 'task-8', event_id: 'event-5', file_enc_key: 'S3CR3T-task-key', file_enc_iv: 'S3CR3T-task-iv' };
    const tokens = { AccessToken: 'S3CR3T-access', RefreshToken: 'S3CR3T-refresh' };
    const capi = '/proto.ApiClients/';
    const rows = [
      {
        path: '/mediacontroller.mediacontroller/GetTechTurnsSFUOfferer',
        response: {
          IceServers: [
            { urls: ['turn:turn-a.example:3478'], username: 'ice-user-a', credential: 'S3CR3T-ice-a' },
            { urls: ['turn:turn-b.example:3478'], username: 'ice-user-b', credential: 'S3CR3T-ice-b' },
          ],
        },
        shown: ['turn:turn-a.example:3478', 'ice-user-a', 'turn:turn-b.example:3478', 'ice-user-b'],
        secrets: ['S3CR3T-ice-a', 'S3CR3T-ice-b'],
      },
      ...['GetEventByID', 'GetEventBySipNumber', 'GetEventBySlug', 'GetEventIDBySipNumber'].map((m) => ({
        path: capi + m,
        response: { event },
        shown: ['event-5', 'Board meeting', '+4930100200'],
        secrets: ['918273'],
      })),
      ...['GetUserForSIP', 'GetTechUser'].map((m) => ({
        path: capi + m,
        response: { ...tokens, user },
        shown: ['user-17', 'alice'],
        secrets: ['S3CR3T-access', 'S3CR3T-refresh'],
      })),
      { path: capi + 'GetTicket', response: { Ticket: 'S3CR3T-ticket' }, shown: [], secrets: ['S3CR3T-ticket'] },
      { path: capi + 'GetAccessCode', response: { AccessCode: 'S3CR3T-code' }, shown: [], secrets: ['S3CR3T-code'] },
      {
        path: capi + 'RecordGetByID',
        response: { record },
        shown: ['record-3', 'event-5'],
        secrets: ['S3CR3T-rec-key', 'S3CR3T-rec-iv'],
      },
      ...['RecordConvertTaskGetByID', 'RecordConvertTaskFetch'].map((m) => ({
        path: capi + m,
        response: { task },
        shown: ['task-8', 'event-5'],
        secrets: ['S3CR3T-task-key', 'S3CR3T-task-iv'],
      })),
      {
        path: '/api_video.Api/GetRecord',
        response: {
          record_id: 'record-9',
          user_id: 'user-17',
          source_enc_key: 'S3CR3T-src-key',
          source_enc_iv: 'S3CR3T-src-iv',
          hls_enc_key: 'S3CR3T-hls-key',
        },
        shown: ['record-9', 'user-17'],
        secrets: ['S3CR3T-src-key', 'S3CR3T-src-iv', 'S3CR3T-hls-key'],
      },
      {
        path: '/st_users_service.TechAuthentication/GetTechCreateIfNotExists',
        response: { User: { ID: 'tech-user-1', Email: 'tech@example.org' }, Token: tokens },
        shown: ['tech-user-1', 'tech@example.org'],
        secrets: ['S3CR3T-access', 'S3CR3T-refresh'],
      },
      {
        // Token itself stays on the line, with a field newer than the schema; its two tokens go.
        path: '/st_users_service.TechAuthentication/GetTechCreateIfNotExists',
        bytes: techAuthWithToken({ User: { ID: 'tech-user-2' } }, { AccessToken: 'S3CR3T-tech-access', RefreshToken: 'S3CR3T-tech-refresh' }),
        shown: ['User { ID: "tech-user-2" } Token { 1999: 5 }'],
        secrets: ['S3CR3T-tech-access', 'S3CR3T-tech-refresh'],
      },
    ];
    for (const row of rows) {
      const bytes = row.bytes || methodAt(row.path).responseSerialize(row.response);
      cloud.setAnswer(row.path, { response: bytes });
      const since = proxy.logs().length;
      const r = await h.grpcCall({ port: proxy.inner, path: row.path, request: Buffer.alloc(0) });
      assert.strictEqual(r.code, 0, `${row.path}: ${r.details}`);
      assert.deepStrictEqual(r.response, bytes, `${row.path}: the caller must get the whole answer`);
      const method = row.path.slice(row.path.lastIndexOf('/') + 1);
      const line = await waitForLogSince(proxy, since, (msg) => msg.startsWith(`[${method}] proxy call result: `));
      for (const s of row.shown) assert.ok(line.msg.includes(s), `${row.path}: "${s}" missing from ${line.msg}`);
    }
    const logged = proxy.stdout.join('\n');
    for (const row of rows) {
      for (const s of row.secrets) assert.ok(!logged.includes(s), `${row.path}: "${s}" reached the log`);
    }
  });

  test('unknown paths and undecodable requests are answered before any forwarding', async () => {
    cloud.clear();
    const rows = [
      { path: '/sfu.Sfu/StartEvent', code: grpc.status.UNIMPLEMENTED, details: 'unknown service sfu.Sfu' },
      {
        path: '/proto.ApiClients/NoSuchMethod',
        code: grpc.status.UNIMPLEMENTED,
        details: 'unknown method NoSuchMethod for service proto.ApiClients',
      },
      {
        path: '/proto.ApiClients/GetTicket',
        request: Buffer.from([0xff, 0xff, 0xff]),
        code: grpc.status.INTERNAL,
        details: 'grpc: error unmarshalling request: proto: cannot parse invalid wire-format data',
      },
      {
        // A text field holding invalid UTF-8: the runtime refuses it, and its complaint is a log
        // line, not a line on standard error.
        path: '/proto.ApiClients/GetTicket',
        request: Buffer.from([0x0a, 0x02, 0xff, 0xfe]),
        code: grpc.status.INTERNAL,
        details: 'grpc: error unmarshalling request: proto: cannot parse invalid wire-format data',
      },
      {
        path: '/dmz_proxy.DmzProxyInner/UserMediaConnected',
        code: grpc.status.UNIMPLEMENTED,
        details: 'method UserMediaConnected not implemented',
      },
    ];
    for (const row of rows) {
      const r = await h.grpcCall({ port: proxy.inner, path: row.path, request: row.request || Buffer.alloc(0) });
      assert.strictEqual(r.code, row.code, row.path);
      assert.strictEqual(r.details, row.details, row.path);
    }
    const stream = [
      { request: Buffer.alloc(0), code: grpc.status.UNIMPLEMENTED, details: 'method SearchOnStream not implemented' },
      {
        request: Buffer.from([0xff, 0xff, 0xff]),
        code: grpc.status.INTERNAL,
        details: 'grpc: failed to unmarshal the received message: proto: cannot parse invalid wire-format data',
      },
    ];
    for (const row of stream) {
      const r = await streamCall({ port: proxy.inner, path: '/st_audit_service.AuditService/SearchOnStream', request: row.request });
      assert.strictEqual(r.code, row.code);
      assert.strictEqual(r.details, row.details);
      assert.strictEqual(r.messages.length, 0);
    }
    assert.strictEqual(cloud.calls().length, 0);
    assert.deepStrictEqual(proxy.stderr, []);
  });

  test('messages over 4 MiB: a request is refused, a cloud answer fails the call', async () => {
    cloud.clear();
    const big = Buffer.concat([Buffer.from([0x0a]), h.varint(4 * 1024 * 1024 + 16), Buffer.alloc(4 * 1024 * 1024 + 16, 0x61)]);
    const refused = await h.grpcCall({ port: proxy.inner, path: '/api_video.Api/GetChannel', request: big });
    assert.strictEqual(refused.code, grpc.status.RESOURCE_EXHAUSTED);
    assert.strictEqual(cloud.calls().length, 0);

    cloud.setAnswer('/api_video.Api/GetChannel', { response: big });
    const r = await h.grpcCall({ port: proxy.inner, path: '/api_video.Api/GetChannel', request: Buffer.alloc(0) });
    assert.strictEqual(r.code, grpc.status.RESOURCE_EXHAUSTED, r.details);
    const line = await waitForLogSince(proxy, 0, (msg) =>
      msg.startsWith('[GetChannel] proxy call result: <nil>, err: rpc error: code = ResourceExhausted'),
    );
    assert.strictEqual(line.logger, '[grpc-api-orvo-video-inner-server]');
  });
});

// A TCP relay whose backend can change while it runs; drop() closes every relayed connection.
async function relay(backendPort) {
  let backend = backendPort;
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(backend, '127.0.0.1');
    sockets.add(client);
    sockets.add(upstream);
    client.pipe(upstream);
    upstream.pipe(client);
    const end = () => {
      client.destroy();
      upstream.destroy();
      sockets.delete(client);
      sockets.delete(upstream);
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    switchTo: (p) => {
      backend = p;
      for (const s of sockets) s.destroy();
    },
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

describe('the inner road over TLS', () => {
  let dir;
  const read = (f) => fs.readFileSync(path.join(dir, f));
  before(async () => {
    dir = await h.makeCertsAsync(null);
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const tlsCloud = (t, cert) =>
    startCloud(t, { tls: { ca: read('ca1.pem'), cert: read(`${cert}.pem`), key: read(`${cert}.key`) } });
  const cloudTLS = (skip) => (c) => {
    c.cloudGateway.tlsEnabled = true;
    c.cloudGateway.skipTlsVerify = skip;
    c.cloudGateway.caCertClientsGWFile = path.join(dir, 'ca1.pem');
    c.cloudGateway.clientCertFile = path.join(dir, 'client.pem');
    c.cloudGateway.clientKeyFile = path.join(dir, 'client.key');
  };
  const kPath = '/proto.ApiClients/GetTechUser';

  test('mutual TLS on the inner listener', async (t) => {
    const cloud = await startCloud(t);
    const proxy = await startProxyFor(t, cloud, (c) => {
      Object.assign(c.grpcInner, {
        tlsEnabled: true,
        caCertFile: path.join(dir, 'ca1.pem'),
        serverCertFile: path.join(dir, 'server.pem'),
        serverKeyFile: path.join(dir, 'server.key'),
      });
    });
    await proxy.waitForLog(/^GRPCInnerServer use TLS$/);
    const rows = [
      { name: 'client certificate of the CA', creds: grpc.credentials.createSsl(read('ca1.pem'), read('client.key'), read('client.pem')), code: 0 },
      { name: 'client certificate of another CA', creds: grpc.credentials.createSsl(read('ca1.pem'), read('client-ca2.key'), read('client-ca2.pem')), code: grpc.status.UNAVAILABLE },
      { name: 'no client certificate', creds: grpc.credentials.createSsl(read('ca1.pem')), code: grpc.status.UNAVAILABLE },
    ];
    for (const row of rows) {
      const r = await h.grpcCall({ port: proxy.inner, path: kPath, request: Buffer.alloc(0), credentials: row.creds, deadlineMs: 5000 });
      assert.strictEqual(r.code, row.code, `${row.name}: ${r.details}`);
    }
    assert.strictEqual(cloud.calls(kPath).length, 1);
  });

  // Each row starts the proxy against a cloud with a good certificate (start-up registers there),
  // then moves the relay to a cloud whose certificate the row names.
  const rows = [
    { name: 'foreign CA, verified', cert: 'server-ca2', skip: false, served: false },
    { name: 'foreign CA, verification skipped', cert: 'server-ca2', skip: true, served: true },
    { name: 'another host name, verified', cert: 'server-wrong', skip: false, served: false },
    { name: 'another host name, verification skipped', cert: 'server-wrong', skip: true, served: true },
  ];
  for (const row of rows) {
    test(`the cloud certificate: ${row.name}`, async (t) => {
      const good = await tlsCloud(t, 'server');
      const bad = await tlsCloud(t, row.cert);
      const r0 = await relay(good.port);
      t.after(() => r0.close());
      const proxy = await startProxyFor(t, { port: r0.port }, cloudTLS(row.skip));
      const first = await h.grpcCall({ port: proxy.inner, path: kPath, request: Buffer.alloc(0) });
      assert.strictEqual(first.code, 0, first.details);
      // The good cloud required a client certificate of ca1: the proxy presented its own.
      assert.strictEqual(good.calls(kPath).length, 1);

      r0.switchTo(bad.port);
      const r = await eventually(
        async () => {
          const got = await h.grpcCall({ port: proxy.inner, path: kPath, request: Buffer.alloc(0), deadlineMs: 3000 });
          // A call may still fail while the connection is re-made; wait for the steady answer.
          if (row.served ? got.code === 0 : got.code === grpc.status.UNAVAILABLE) return got;
          return undefined;
        },
        { ms: 20000, describe: () => row.name },
      );
      if (row.served) {
        assert.strictEqual(bad.calls(kPath).length >= 1, true);
      } else {
        assert.strictEqual(r.code, grpc.status.UNAVAILABLE);
        assert.strictEqual(bad.calls(kPath).length, 0);
      }
    });
  }
});

describe('a cloud gateway that goes away and comes back', () => {
  test('calls fail with Unavailable meanwhile and succeed again without a restart', async (t) => {
    const first = await startCloud(t);
    const port = first.port;
    const proxy = await startProxyFor(t, first);
    const p = '/orvo_video_task_service.Task/FetchTask';
    assert.strictEqual((await h.grpcCall({ port: proxy.inner, path: p, request: Buffer.alloc(0) })).code, 0);

    await first.close();
    const down = await h.grpcCall({ port: proxy.inner, path: p, request: Buffer.alloc(0), deadlineMs: 5000 });
    assert.strictEqual(down.code, grpc.status.UNAVAILABLE, down.details);
    const line = await proxy.waitForLog((msg) => msg.startsWith('[FetchTask] proxy call result: <nil>, err: rpc error: code = Unavailable desc = '));
    assert.strictEqual(line.logger, '[grpc-task-service-orvo-video-inner-server]');

    const second = await startCloud(t, { port });
    const back = await eventually(
      async () => {
        const r = await h.grpcCall({ port: proxy.inner, path: p, request: Buffer.alloc(0), deadlineMs: 3000 });
        return r.code === 0 ? r : undefined;
      },
      { ms: 30000, describe: () => 'a call after the cloud came back' },
    );
    assert.strictEqual(back.code, 0);
    assert.ok(second.calls(p).length >= 1);
    assert.ok(proxy.alive());
  });
});
