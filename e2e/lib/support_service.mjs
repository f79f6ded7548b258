// A local stand-in for the maker's support service, for end-to-end tests of
// the support form. It listens on 127.0.0.1, answers the CORS preflight the
// web view sends before its JSON POST, records every request with its body,
// and answers each POST with the next scripted answer (by default 200 with a
// JSON object).
//
//   const service = await SupportService.start();
//   App.launch({ env: { QUILLO_SUPPORT_ENDPOINT: service.endpoint } });
//   service.answerNext({ status: 400, json: { error: 'Description is too short' } });
//   ... service.posts()  // [{ headers, body, json }]
import { createServer } from 'node:http';

export const SUPPORT_PATH = '/api/support';

export class SupportService {
  #server;
  #answers = [];
  #requests = [];

  constructor(server) {
    this.#server = server;
    const { port } = server.address();
    this.origin = `http://127.0.0.1:${port}`;
    this.endpoint = `${this.origin}${SUPPORT_PATH}`;
  }

  static start() {
    let service;
    const server = createServer((request, response) => service.#handle(request, response));
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, '127.0.0.1', () => {
        service = new SupportService(server);
        resolve(service);
      });
    });
  }

  // The answer to the next POST: { status, json } for a JSON body, or
  // { status, text, contentType } for any other body.
  answerNext(answer) {
    this.#answers.push(answer);
  }

  // Every request seen, oldest first: { method, path, headers, body }.
  requests() {
    return this.#requests.map((r) => ({ ...r, headers: { ...r.headers } }));
  }

  preflights() {
    return this.requests().filter((r) => r.method === 'OPTIONS');
  }

  // The POSTs with their body parsed as JSON when it is JSON.
  posts() {
    return this.requests()
      .filter((r) => r.method === 'POST')
      .map((r) => {
        let json;
        try {
          json = JSON.parse(r.body);
        } catch {
          json = undefined;
        }
        return { ...r, json };
      });
  }

  clear() {
    this.#requests = [];
    this.#answers = [];
  }

  stop() {
    this.#server.closeAllConnections();
    return new Promise((resolve) => this.#server.close(() => resolve()));
  }

  #handle(request, response) {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      this.#requests.push({ method: request.method, path: request.url, headers: request.headers, body });

      // The page's origin (quillo://app) is allowed back, whatever it is: the
      // tests check what the page sent, not who may send.
      const cors = {
        'Access-Control-Allow-Origin': request.headers.origin ?? '*',
        Vary: 'Origin',
      };
      if (request.url !== SUPPORT_PATH) {
        response.writeHead(404, { ...cors, 'Content-Type': 'application/json' });
        response.end(JSON.stringify({ error: 'Not found' }));
        return;
      }
      if (request.method === 'OPTIONS') {
        response.writeHead(204, {
          ...cors,
          'Access-Control-Allow-Methods': 'POST',
          'Access-Control-Allow-Headers': 'Content-Type',
          'Access-Control-Max-Age': '0',
        });
        response.end();
        return;
      }
      if (request.method !== 'POST') {
        response.writeHead(405, { ...cors, 'Content-Type': 'application/json' });
        response.end(JSON.stringify({ error: 'Method not allowed' }));
        return;
      }
      const answer = this.#answers.shift() ?? { status: 200, json: { success: true } };
      if ('json' in answer) {
        response.writeHead(answer.status, { ...cors, 'Content-Type': 'application/json' });
        response.end(JSON.stringify(answer.json));
      } else {
        response.writeHead(answer.status, { ...cors, 'Content-Type': answer.contentType ?? 'text/plain' });
        response.end(answer.text ?? '');
      }
    });
  }
}
