'use strict';
// Start-up through the real binary: the version line, the command line, the environment, and
// the Bootstrap steps that end the process.

const assert = require('node:assert');
const path = require('node:path');
const { describe, test } = require('node:test');
const h = require('./harness');

// "2026/12/15 20:17:17 " in front of every fatal start-up line.
const kDateTime = String.raw`\d{4}/\d\d/\d\d \d\d:\d\d:\d\d `;

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

describe('version line', () => {
  const cases = [
    { name: 'no build version, no variable', bin: 'proxy', env: { Version: undefined }, want: 'VERSION(env):  ' },
    { name: 'no build version, variable set', bin: 'proxy', env: { Version: '7.7.7' }, want: 'VERSION(env): 7.7.7 ' },
    {
      name: 'build version wins over the variable',
      bin: 'versionedProxy',
      env: { Version: '7.7.7' },
      want: 'VERSION(build): 0.0.0-e2e {2000-01-01 00:00:00} ',
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      // -h ends the process right after the version line.
      const proc = h.spawnProcess(t, h.paths[c.bin], ['-h'], { env: c.env });
      const exit = await proc.waitForExit();
      assert.strictEqual(exit.code, 0, proc.describe());
      assert.strictEqual(proc.stdout[0], c.want);
    });
  }
});

describe('command line', () => {
  const cases = [
    { args: ['-h'], code: 0, stderr: /^Usage of .*dmz-proxy:$/ },
    { args: ['--help'], code: 0, stderr: /^Usage of .*dmz-proxy:$/ },
    { args: ['-bogus'], code: 2, stderr: /^flag provided but not defined: -bogus$/ },
    { args: ['-config'], code: 2, stderr: /^flag needs an argument: -config$/ },
  ];
  for (const c of cases) {
    test(c.args.join(' '), async (t) => {
      const proc = h.spawnProcess(t, h.paths.proxy, c.args);
      const exit = await proc.waitForExit();
      assert.strictEqual(exit.code, c.code, proc.describe());
      assert.match(proc.stderr[0], c.stderr);
      assert.ok(proc.stderr.some((l) => l.includes('-config string')), proc.describe());
    });
  }
});

test('an environment override that does not decode ends the process', async (t) => {
  const proc = h.startProxy(t, h.proxyConfig(), { env: { GRPC_OUTER_PORT: 'abc' } });
  const exit = await proc.waitForExit();
  assert.strictEqual(exit.code, 1, proc.describe());
  assert.strictEqual(proc.stderr.length, 1, proc.describe());
  assert.match(
    proc.stderr[0],
    new RegExp(`^${kDateTime}unable to decode env into config struct, env: parse error on field "Port" of type "int": `),
  );
});

describe('Bootstrap failures', { concurrency: true }, () => {
  const missingCa = path.join('/nonexistent-e2e', 'ca.pem');
  const cases = [
    {
      step: 'InitLogger',
      setup: (config) => {
        config.logging.writeToFile = true;
        config.logging.logsFilePath = '';
      },
      line: new RegExp(`^${kDateTime}InitLogger empty logs file path$`),
    },
    {
      step: 'InitServiceDiscoveryClient',
      setup: (config) => {
        Object.assign(config.cloudGateway, {
          tlsEnabled: true,
          caCertClientsGWFile: missingCa,
          clientCertFile: '/nonexistent-e2e/client.pem',
          clientKeyFile: '/nonexistent-e2e/client.key',
        });
      },
      line: new RegExp(`^${kDateTime}InitServiceDiscoveryClient open ${escape(missingCa)}: .+$`),
    },
    {
      step: 'SelfRegisterAtServiceDiscovery',
      refuse: true,
      line: new RegExp(
        `^${kDateTime}SelfRegisterAtServiceDiscovery rpc error: code = PermissionDenied ` +
          'desc = refused by the sandbox receiver$',
      ),
    },
  ];
  for (const c of cases) {
    test(c.step, async (t) => {
      const receiver = await h.startReceiver(t, { refuse: Boolean(c.refuse) });
      const config = h.proxyConfig({ receiverPort: receiver.port, ports: await h.freePorts(4) });
      if (c.setup) c.setup(config);
      const proc = h.startProxy(t, config);
      const exit = await proc.waitForExit();
      assert.strictEqual(exit.code, 1, proc.describe());
      assert.strictEqual(proc.stderr.length, 1, proc.describe());
      assert.match(proc.stderr[0], c.line);
      // No listener starts when Bootstrap fails.
      assert.ok(!proc.stdout.some((l) => /serve (inner|outer) grpc on|server started on/.test(l)), proc.describe());
      if (c.refuse) assert.strictEqual(receiver.requests().length, 1, receiver.describe());
    });
  }
});

describe('the gRPC poller', { concurrency: true }, () => {
  // gRPC names its poller in a Debug line, which reaches the log through the "grpc" logger.
  const cases = [
    { name: 'poll unless the operator chose one', env: {}, want: 'poll' },
    { name: "the operator's choice stands", env: { GRPC_POLL_STRATEGY: 'epoll1' }, want: 'epoll1' },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const receiver = await h.startReceiver(t);
      const config = h.proxyConfig({ receiverPort: receiver.port, ports: await h.freePorts(2) });
      const proc = h.startProxy(t, config, { env: { GRPC_VERBOSITY: 'debug', ...c.env } });
      const line = await proc.waitForLog(/^Using polling engine: /);
      assert.strictEqual(line.msg, `Using polling engine: ${c.want}`, proc.describe());
      assert.strictEqual(line.logger, '[grpc]', proc.describe());
    });
  }
});
