// A pool built on the npm package "stratum" 0.2.4 (a Stratum server framework written by others), for the
// interoperability check of our pool connection. Usage: node npm_stratum_server.js PORT RPCPORT
// Prints one JSON line per event it sees ("listening", "subscribe", "authorize", "submit", "error").
var stratum = require('stratum');
var port = parseInt(process.argv[2], 10), rpcPort = parseInt(process.argv[3], 10);
function say(event, data) {
  console.log(JSON.stringify({event: event, data: data}));
}
var server = stratum.Server.$create({
  settings: {host: '127.0.0.1', port: port, toobusy: 1000},
  // The framework's own RPC side wants a password hash; nothing here uses it, so it gets a random one.
  rpc: {host: '127.0.0.1', port: rpcPort, mode: 'tcp',
        password: require('crypto').createHash('sha256').update(require('crypto').randomBytes(32)).digest('hex')}
});
server.on('mining', function (req, deferred, socket) {
  say(req.method, req.params);
  switch (req.method) {
    case 'subscribe':
      deferred.resolve(['b4b6693b72a50c7116db18d6497cac52', 'ae6812eb4cd7735a302a8a9dd95cf71f', '08000002', 4]);
      break;
    case 'authorize':
      deferred.resolve([true]);
      deferred.promise.then(function () {
        socket.set_difficulty([0.5]);
        socket.notify([
          'bf', '00000000d48a84c146910cfff0c9fd37052ec4c220e083a37ec9a09964e77d2d',
          '01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff20020862062f503253482f04b8864e5008',
          '072f736c7573682f000000000100f2052a010000001976a914d23fcdf86f7e756a64a7a9688ef9903327048ed988ac00000000',
          ['61e90d4998b4a30d5a939e7e8b9a77d0b6abae6d30e827d00a45b57052cc6812'],
          '00000002', 'ffff001d', 'e8dc3c50', false]);
      });
      break;
    case 'submit':
      // The framework leaves judging to the pool; this one accepts shares of its job with its sizes.
      var p = req.params;
      deferred.resolve([p[1] === 'bf' && /^[0-9a-f]{8}$/.test(p[2]) && /^[0-9a-f]{8}$/.test(p[3]) &&
                        /^[0-9a-f]{8}$/.test(p[4])]);
      break;
    default:
      deferred.reject(stratum.Server.errors.METHOD_NOT_FOUND);
  }
});
server.on('mining.error', function (error) {
  say('error', String(error));
});
server.listen().done(function () {
  say('listening', {port: port});
});
