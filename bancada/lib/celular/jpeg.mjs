// Just enough JPEG reading to tell a real picture from bytes that merely
// look like one, and to cut a stream of concatenated JPEGs into pictures.

export class JpegError extends Error {
  constructor(why) {
    super(`jpeg: ${why}`);
    this.kind = why;
  }
}

const isSof = (m) => m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc;
const standalone = (m) => m === 0x01 || (m >= 0xd0 && m <= 0xd7);

// Walks the markers from SOI through the first scan to EOI. Returns
// {end, width, height}: end is the offset just past EOI, or -1 when the
// bytes stop before it (more may come). Throws on a broken structure.
export function scanJpeg(b, from = 0) {
  if (b.length - from < 2) return { end: -1 };
  if (b[from] !== 0xff || b[from + 1] !== 0xd8) throw new JpegError("soi");
  let i = from + 2;
  let width = 0;
  let height = 0;
  let scanning = false;
  while (i + 1 < b.length) {
    if (scanning) {
      // Entropy-coded data: FF 00 is a stuffed byte, FF D0-D7 a restart.
      if (b[i] !== 0xff) {
        i++;
        continue;
      }
      const m = b[i + 1];
      if (m === 0x00 || (m >= 0xd0 && m <= 0xd7) || m === 0xff) {
        i += m === 0xff ? 1 : 2;
        continue;
      }
      scanning = false;
    }
    if (b[i] !== 0xff) throw new JpegError("marker");
    const m = b[i + 1];
    if (m === 0xff) {
      i++; // fill byte
      continue;
    }
    if (m === 0xd9) {
      if (!width || !height) throw new JpegError("sof");
      return { end: i + 2, width, height };
    }
    if (m === 0xd8) throw new JpegError("soi");
    if (standalone(m)) {
      i += 2;
      continue;
    }
    if (i + 4 > b.length) return { end: -1 };
    const len = b.readUInt16BE(i + 2);
    if (len < 2) throw new JpegError("segment");
    if (i + 2 + len > b.length) return { end: -1 };
    if (isSof(m)) {
      if (len < 8) throw new JpegError("sof");
      height = b.readUInt16BE(i + 5);
      width = b.readUInt16BE(i + 7);
    }
    if (m === 0xda) {
      if (!width || !height) throw new JpegError("sof");
      scanning = true;
    }
    i += 2 + len;
  }
  return { end: -1 };
}

// A complete JPEG, nothing after EOI: -> {width, height}.
export function inspectJpeg(b) {
  const r = scanJpeg(b);
  if (r.end < 0) throw new JpegError("eoi");
  if (r.end !== b.length) throw new JpegError("trailing");
  return { width: r.width, height: r.height };
}

// Cuts a byte stream of back-to-back JPEGs (ffmpeg's image2pipe) into
// pictures.
export class JpegSplitter {
  constructor(onPicture) {
    this.onPicture = onPicture;
    this.buf = Buffer.alloc(0);
  }

  push(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    for (;;) {
      const r = scanJpeg(this.buf);
      if (r.end < 0) return;
      this.onPicture({ jpeg: Buffer.from(this.buf.subarray(0, r.end)), width: r.width, height: r.height });
      this.buf = this.buf.subarray(r.end);
    }
  }
}
