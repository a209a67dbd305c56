// Loaded into the demo's Node.js under Wine (--require): Wine's sockets refuse the
// keep-alive settings libuv makes on a socket before it connects, which fails every
// connection fetch() opens. Keep-alive asked for before the connection is made is applied
// once it is; after that Node already ignores a failure.
'use strict';
const net = require('net');
const setKeepAlive = net.Socket.prototype.setKeepAlive;
net.Socket.prototype.setKeepAlive = function (enable, delay) {
  if (this.connecting) {
    this.once('connect', () => setKeepAlive.call(this, enable, delay));
    return this;
  }
  return setKeepAlive.call(this, enable, delay);
};
