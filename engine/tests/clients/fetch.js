// Fetches each URL with Node's own http and https modules through the proxy
// given first, trusting the certificate file given second, and prints one line
// per URL: the status, the body's length and its SHA-256. https goes through a
// CONNECT tunnel that the agent opens itself, kept for the next request; http
// goes to the proxy in absolute form.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const tls = require('tls');

const [proxyUrl, caFile, ...urls] = process.argv.slice(2);
const proxy = new URL(proxyUrl);
const ca = fs.readFileSync(caFile);

class TunnellingAgent extends https.Agent {
  createConnection(options, done) {
    const authority = `${options.host}:${options.port}`;
    http.request({host: proxy.hostname, port: proxy.port, method: 'CONNECT', path: authority,
                  headers: {Host: authority}})
      .on('connect', (answer, socket) => {
        if (answer.statusCode !== 200) {
          socket.destroy();
          done(new Error(`CONNECT ${authority} answered ${answer.statusCode}`));
          return;
        }
        const secure = {socket, ca, host: options.host};
        // No server name for an address (RFC 6066); the address is checked instead.
        if (!net.isIP(options.host)) secure.servername = options.host;
        const stream = tls.connect(secure);
        stream.once('secureConnect', () => done(null, stream));
        stream.once('error', done);
      })
      .on('error', done)
      .end();
  }
}

const tunnels = new TunnellingAgent({keepAlive: true, maxSockets: 1});
const plain = new http.Agent({keepAlive: true, maxSockets: 1});

function get(url) {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const onResponse = response => {
      const hash = crypto.createHash('sha256');
      let length = 0;
      response.on('data', chunk => {
        hash.update(chunk);
        length += chunk.length;
      });
      response.on('end', () => resolve(`${response.statusCode} ${length} ${hash.digest('hex')}`));
      response.on('error', reject);
    };
    const request = target.protocol === 'https:'
      ? https.get(target, {agent: tunnels}, onResponse)
      : http.get({host: proxy.hostname, port: proxy.port, path: url, headers: {Host: target.host}, agent: plain},
                 onResponse);
    request.on('error', reject);
  });
}

(async () => {
  for (const url of urls) console.log(await get(url));
  tunnels.destroy();
  plain.destroy();
})().catch(error => {
  console.error(error);
  process.exitCode = 1;
  tunnels.destroy();
  plain.destroy();
});
