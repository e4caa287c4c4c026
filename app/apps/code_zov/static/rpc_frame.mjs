// The RPC payloads of the app's namespaces: one JSON-RPC message as MessagePack ("msgpack-v1"),
// and the 12-byte "ZOVC" frame the worker wraps payloads in for connections that asked for gzip:
// magic, version 1, flags (bit 0: gzip), two zero bytes, the payload's length (big-endian), body.
import { DecodeError, Decoder, encode } from "./vendor/msgpack/index.mjs";

export const RPC_PAYLOAD_LIMIT = 8_388_608;
const HEADER = 12;
const MAGIC = [0x5a, 0x4f, 0x56, 0x43];
const FLAG_GZIP = 1;

export class RpcFrameError extends Error {}

function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new RpcFrameError("binary_rpc_payload_required");
}

function isFrame(bytes) {
  return bytes.length >= 4 && MAGIC.every((byte, index) => bytes[index] === byte);
}

// Texts longer than this are decoded by the browser's decoder. The library decodes texts of up to 200 bytes a
// byte at a time in script, which for a page of search results (a line of text per match) is most of its decoding.
const SCRIPT_TEXT_BYTES = 32;
const utf8 = new TextDecoder();

class PayloadDecoder extends Decoder {
  decodeUtf8String(byteLength, headerOffset) {
    if (byteLength <= SCRIPT_TEXT_BYTES || this.stateIsMapKey()) return super.decodeUtf8String(byteLength, headerOffset);
    if (byteLength > this.maxStrLength) throw new DecodeError(`text of ${byteLength} bytes > maxStrLength`);
    const start = this.pos + headerOffset;
    if (start + byteLength > this.bytes.byteLength) throw new RangeError("Insufficient data");
    this.pos = start + byteLength;
    return utf8.decode(this.bytes.subarray(start, start + byteLength));
  }
}

// Every length a payload announces is bounded by the bytes it came in.
function decodePayload(bytes) {
  const bound = bytes.length;
  try {
    return new PayloadDecoder({ maxStrLength: bound, maxBinLength: bound, maxArrayLength: bound, maxMapLength: bound,
                                maxExtLength: bound }).decode(bytes);
  } catch (error) {
    throw new RpcFrameError("invalid_msgpack_payload: " + error.message);
  }
}

async function gunzip(body, expected) {
  const reader = new Blob([body]).stream().pipeThrough(new DecompressionStream("gzip")).getReader();
  const out = new Uint8Array(expected);
  let filled = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (filled + value.length > expected) throw new RpcFrameError("invalid_rpc_frame: longer than announced");
      out.set(value, filled);
      filled += value.length;
    }
  } catch (error) {
    await reader.cancel().catch(() => {});
    throw error instanceof RpcFrameError ? error : new RpcFrameError("invalid_rpc_frame: " + error.message);
  }
  if (filled !== expected) throw new RpcFrameError("invalid_rpc_frame: shorter than announced");
  return out;
}

// The message an "rpc" or "rpc.notify" payload carries: a bare MessagePack payload or a frame.
export async function decodeMessage(data) {
  const bytes = bytesOf(data);
  if (bytes.length > RPC_PAYLOAD_LIMIT) throw new RpcFrameError("rpc_payload_limit");
  if (!isFrame(bytes)) return decodePayload(bytes);
  if (bytes.length < HEADER || bytes[4] !== 1 || (bytes[5] & ~FLAG_GZIP) !== 0 || bytes[6] !== 0 || bytes[7] !== 0) {
    throw new RpcFrameError("invalid_rpc_frame");
  }
  const length = new DataView(bytes.buffer, bytes.byteOffset + 8, 4).getUint32(0);
  const body = bytes.subarray(HEADER);
  if (length < 1 || length > RPC_PAYLOAD_LIMIT - HEADER) throw new RpcFrameError("invalid_rpc_frame");
  if (bytes[5] & FLAG_GZIP) return decodePayload(await gunzip(body, length));
  if (length !== body.length) throw new RpcFrameError("invalid_rpc_frame");
  return decodePayload(body);
}

// A message as the bare payload a "msgpack-v1" connection sends.
export function encodeMessage(message) {
  const bytes = encode(message);
  if (bytes.length > RPC_PAYLOAD_LIMIT) throw new RpcFrameError("rpc_payload_limit");
  return bytes;
}
