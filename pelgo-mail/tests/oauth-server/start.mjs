// The authorisation server of the OAuth tests, on 127.0.0.1 only.
//
//   node start.mjs PORT [CERT KEY]
//
// With a certificate and key it serves HTTPS. Environment:
//   OAUTH_ACCESS_TTL      access token lifetime in seconds (3600)
//   OAUTH_RESOURCE_SECRET secret of the "dovecot" client, which may only
//                         introspect tokens ("dovecot-secret")
//
// The sign-in is automatic: the login hint is the account signed in, and
// it consents to everything asked. A hint starting with "deny" refuses the
// sign-in (access_denied), one starting with "busy" answers
// temporarily_unavailable, as a provider's own page would.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import Provider from 'oidc-provider';

const [port, cert, key] = process.argv.slice(2);
const tls = Boolean(cert && key);
const issuer = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
const accessTtl = Number(process.env.OAUTH_ACCESS_TTL || 3600);

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: 'pelgomail-test',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      // Native clients may come back to any port of the loopback address.
      redirect_uris: ['http://127.0.0.1/'],
    },
    {
      client_id: 'dovecot',
      client_secret: process.env.OAUTH_RESOURCE_SECRET || 'dovecot-secret',
      grant_types: [],
      response_types: [],
      redirect_uris: [],
    },
  ],
  scopes: ['openid', 'offline_access', 'mail'],
  routes: {
    authorization: '/authorize',
    token: '/token',
    introspection: '/token/introspection',
  },
  features: {
    devInteractions: { enabled: false },
    introspection: { enabled: true },
    revocation: { enabled: true },
  },
  pkce: { required: () => true },
  // Public clients get a new refresh token on every refresh; presenting a
  // used one revokes the whole grant.
  rotateRefreshToken: () => true,
  ttl: {
    AccessToken: accessTtl,
    AuthorizationCode: 120,
    Grant: 86400,
    Interaction: 600,
    RefreshToken: 86400,
    Session: 86400,
  },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id, email: id }) }),
  cookies: { keys: ['pelgo-test-cookies'] },
});
provider.on('server_error', (ctx, err) => console.error('server_error', err));

const app = provider.callback();

async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const hint = details.params.login_hint || 'tester@pelgo.test';
  let result;
  if (hint.startsWith('deny')) {
    result = { error: 'access_denied', error_description: 'The user refused.' };
  } else if (hint.startsWith('busy')) {
    result = { error: 'temporarily_unavailable', error_description: 'Try later.' };
  } else {
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: hint, clientId: details.params.client_id });
    grant.addOIDCScope(details.params.scope);
    const grantId = await grant.save();
    result = { login: { accountId: hint }, consent: { grantId } };
  }
  await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: false });
}

async function handle(req, res) {
  // The server keeps offline_access (and so issues refresh tokens) only
  // with prompt=consent; this provider, like the big ones with their
  // offline parameters, always asks for consent.
  if (req.url.startsWith('/authorize?') && !/[?&]prompt=/.test(req.url)) {
    req.url += '&prompt=consent';
  }
  if (req.method === 'GET' && req.url.startsWith('/interaction/')) {
    try {
      await interaction(req, res);
    } catch (err) {
      console.error('interaction failed', err);
      res.statusCode = 500;
      res.end(String(err));
    }
    return;
  }
  app(req, res);
}

const server = tls
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, handle)
  : http.createServer(handle);
server.listen(Number(port), '127.0.0.1', () => console.log(`ready ${issuer}`));
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
