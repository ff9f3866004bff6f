// The MQTT broker of the tests: Aedes on 127.0.0.1 free ports (TCP, and TLS
// 1.2 when a certificate is given), users from a file, and a control
// endpoint on loopback guarded by a token.
//
//   node broker.mjs <config.json>
//
// config: { token, readyFile, usersFile?, auth?: { url, token, ca? }, tls?: { cert, key, port? }, maxClientsIdLength?,
//           listeners?: [{ name, cert?, key?, clientCa?, pskIdentity?, pskKey? }],
//           record?: [packet kinds to record, default connect, subscribe, unsubscribe, disconnect] }
// users file: { "users": { "<name>": "<password>" }, "refused": ["<name>"] }
//   with a users file a wrong password gets CONNACK 4 and a refused user 5.
// auth: each CONNECT is asked of the drive service stand-in instead: POST
//   <url> {user, password} with "X-Control-Token: <token>" (HTTPS trusting
//   the CA file `ca`); 200 accepts, any other answer gets CONNACK 4, no answer 3.
//
// Control (HTTP, header "X-Control-Token: <token>"):
//   POST /publish       { topic, payload, payloadBase64?, qos, retain }   through Aedes's own publish
//   GET  /events        the recorded packets of every client, in order
//   GET  /clients       the ids of the connected clients
//   POST /drop          { client }   tears that client's connection down
//   POST /refuse        { topics }   those filters get 0x80 in SUBACK
//   POST /publish-loop  { topic, count, size, qos, payload? }   publishes count messages (the given
//                       payload, else size bytes), answers { count, ms }
import fs from 'node:fs'
import http from 'node:http'
import https from 'node:https'
import net from 'node:net'
import tls from 'node:tls'
import { Aedes } from 'aedes'

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))
const recordKinds = new Set(config.record ?? ['connect', 'subscribe', 'unsubscribe', 'disconnect'])
let users = null
if (config.usersFile) users = JSON.parse(fs.readFileSync(config.usersFile, 'utf8'))
const refusedTopics = new Set()
const events = []
let seq = 0

const authCa = config.auth && config.auth.ca ? fs.readFileSync(config.auth.ca) : undefined

// The stand-in's verdict on one login: 200, another status, or 0 without an answer.
function askStandIn (username, password) {
  return new Promise((resolve) => {
    const body = JSON.stringify({ user: username ?? '', password: password ? password.toString('utf8') : '' })
    const url = new URL(config.auth.url)
    const mod = url.protocol === 'https:' ? https : http
    const req = mod.request(url, {
      method: 'POST',
      ca: authCa,
      headers: { 'X-Control-Token': config.auth.token, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
      timeout: 10000
    }, (res) => {
      res.resume()
      res.on('end', () => resolve(res.statusCode))
    })
    req.on('timeout', () => req.destroy(new Error('timeout')))
    req.on('error', () => resolve(0))
    req.end(body)
  })
}

function authenticate (client, username, password, done) {
  if (config.auth) {
    askStandIn(username, password).then((status) => {
      if (status === 200) return done(null, true)
      const err = new Error(status ? 'bad user name or password' : 'server unavailable')
      err.returnCode = status ? 4 : 3
      done(err, false)
    })
    return
  }
  if (!users) return done(null, true)
  if ((users.refused ?? []).includes(username)) {
    const err = new Error('not authorized')
    err.returnCode = 5
    return done(err, false)
  }
  const expected = (users.users ?? {})[username]
  if (expected !== undefined && password !== undefined && password.toString() === expected) return done(null, true)
  const err = new Error('bad user name or password')
  err.returnCode = 4
  return done(err, false)
}

function authorizeSubscribe (client, sub, done) {
  done(null, refusedTopics.has(sub.topic) ? null : sub)
}

const aedes = await Aedes.createBroker({
  authenticate,
  authorizeSubscribe,
  maxClientsIdLength: config.maxClientsIdLength ?? 256,
  heartbeatInterval: 60000
})
aedes.on('error', () => {})

// Every packet a client sends, as the broker's own parser of that
// connection hands it on, in order.
function tap (client) {
  if (recordKinds.size === 0) return
  let clientId = null
  client._parser.on('packet', (p) => {
    if (p.cmd === 'connect') clientId = p.clientId
    if (!recordKinds.has(p.cmd)) return
    const e = { seq: ++seq, client: clientId, cmd: p.cmd }
    switch (p.cmd) {
      case 'connect':
        Object.assign(e, {
          protocolId: p.protocolId,
          protocolVersion: p.protocolVersion,
          clean: p.clean,
          keepalive: p.keepalive,
          username: p.username ?? null,
          hasPassword: p.password !== undefined,
          will: p.will ? { topic: p.will.topic, payload: p.will.payload.toString('utf8'), qos: p.will.qos, retain: p.will.retain } : null
        })
        break
      case 'subscribe':
        e.messageId = p.messageId
        e.topics = p.subscriptions.map((s) => ({ topic: s.topic, qos: s.qos }))
        break
      case 'unsubscribe':
        e.messageId = p.messageId
        e.topics = p.unsubscriptions.map((t) => ({ topic: t }))
        break
      case 'publish':
        Object.assign(e, { topic: p.topic, qos: p.qos, dup: p.dup, retain: p.retain, messageId: p.messageId ?? 0, length: p.payload.length })
        break
      default:
        if (p.messageId !== undefined) e.messageId = p.messageId
    }
    events.push(e)
  })
}

function serve (socket) {
  socket.on('error', () => {})
  // A broker answers at once: without this a CONNACK written right after the
  // TLS Finished waits for the client's delayed ACK (Nagle).
  socket.setNoDelay(true)
  tap(aedes.handle(socket))
}

function listen (server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, '127.0.0.1', () => resolve(server.address().port))
  })
}

const mqttServer = net.createServer(serve)
const mqttPort = await listen(mqttServer)
let tlsPort = 0
if (config.tls) {
  const tlsServer = tls.createServer({
    cert: fs.readFileSync(config.tls.cert),
    key: fs.readFileSync(config.tls.key),
    minVersion: 'TLSv1.2',
    maxVersion: 'TLSv1.2'
  }, serve)
  tlsServer.on('tlsClientError', () => {})
  // A fixed port brings a stopped broker back where its clients look for it.
  tlsPort = await listen(tlsServer, config.tls.port ?? 0)
}
// Further TLS 1.2 listeners by name: a certificate, a client CA that every
// client certificate must chain to, or a pre-shared key (no certificate).
const listenerPorts = {}
for (const l of config.listeners ?? []) {
  const opts = { minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2' }
  if (l.cert) {
    opts.cert = fs.readFileSync(l.cert)
    opts.key = fs.readFileSync(l.key)
  }
  if (l.clientCa) {
    opts.ca = fs.readFileSync(l.clientCa)
    opts.requestCert = true
    opts.rejectUnauthorized = true
  }
  if (l.pskIdentity) {
    const key = Buffer.from(l.pskKey, 'hex')
    opts.pskCallback = (socket, identity) => (identity === l.pskIdentity ? key : null)
    opts.ciphers = 'PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384'
  }
  const server = tls.createServer(opts, serve)
  server.on('tlsClientError', () => {})
  listenerPorts[l.name] = await listen(server)
}

function readBody (req) {
  return new Promise((resolve) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8')
      try { resolve(text ? JSON.parse(text) : {}) } catch { resolve(null) }
    })
  })
}

function publish (packet) {
  return new Promise((resolve, reject) => aedes.publish(packet, (err) => (err ? reject(err) : resolve())))
}

async function publishLoop ({ topic, count, size, qos, payload: text }) {
  const payload = text !== undefined ? Buffer.from(text, 'utf8') : Buffer.alloc(size ?? 200, 0x61)
  const started = process.hrtime.bigint()
  const window = 256
  let sent = 0
  let pending = []
  while (sent < count) {
    pending.push(publish({ topic, payload, qos: qos ?? 0, retain: false }))
    sent++
    if (pending.length >= window) {
      await Promise.all(pending)
      pending = []
    }
  }
  await Promise.all(pending)
  const ms = Number(process.hrtime.bigint() - started) / 1e6
  return { count: sent, ms }
}

const control = http.createServer(async (req, res) => {
  const reply = (status, body) => {
    const text = JSON.stringify(body)
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) })
    res.end(text)
  }
  if (req.headers['x-control-token'] !== config.token) return reply(403, { error: 'token' })
  const body = req.method === 'POST' ? await readBody(req) : {}
  if (body === null) return reply(400, { error: 'json' })
  try {
    switch (`${req.method} ${req.url}`) {
      case 'POST /publish': {
        const payload = body.payloadBase64 !== undefined ? Buffer.from(body.payloadBase64, 'base64') : Buffer.from(body.payload ?? '', 'utf8')
        await publish({ topic: body.topic, payload, qos: body.qos ?? 0, retain: !!body.retain })
        return reply(200, { ok: true })
      }
      case 'GET /events':
        return reply(200, events)
      case 'GET /clients':
        return reply(200, Object.keys(aedes.clients))
      case 'POST /drop': {
        const c = aedes.clients[body.client]
        if (!c) return reply(404, { error: 'no such client' })
        c.conn.destroy()
        return reply(200, { ok: true })
      }
      case 'POST /refuse':
        for (const t of body.topics ?? []) refusedTopics.add(t)
        return reply(200, { ok: true })
      case 'POST /publish-loop':
        return reply(200, await publishLoop(body))
      default:
        return reply(404, { error: 'unknown' })
    }
  } catch (err) {
    return reply(500, { error: String(err && err.message) })
  }
})
const controlPort = await listen(control)

const ready = JSON.stringify({ mqtt: mqttPort, tls: tlsPort, listeners: listenerPorts, control: controlPort })
fs.writeFileSync(config.readyFile + '.tmp', ready)
fs.renameSync(config.readyFile + '.tmp', config.readyFile)

const stop = () => process.exit(0)
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
// A test that died without stopping its broker leaves no broker behind: the
// side-car ends when its parent is gone.
const parent = process.ppid
setInterval(() => { if (process.ppid !== parent) stop() }, 500).unref()
