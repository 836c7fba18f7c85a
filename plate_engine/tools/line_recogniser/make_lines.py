#!/usr/bin/python3
"""Generated plate lines, degraded as real small plates are, in the shape the reader crops them:
grey, dark text on a light ground, 48 px high, the width squeezed to 0.7.

    make_lines.py OUT SHARDS PER_SHARD FIRST_SEED [framed|plain] [SQUEEZE]

writes OUT/sNNNN.npz (NNNN from FIRST_SEED on), each with `imgs` (PER_SHARD x 48 x 320, padded on
the right with the line's last column), `widths` and `labels`. `framed` lines (the default) carry
the plate's frame or ends, the ground beyond it and the edge of its other line; `plain` ones only
a thin frame at times. SQUEEZE (default 0.7) narrows the lines as the reader's classical crops are. The shards depend on their seed alone: the same command makes
the same lines. Needs Debian's python3-numpy, python3-opencv, python3-pil and the fonts of
fonts-dejavu-core, fonts-liberation, fonts-freefont-ttf, fonts-roboto-unhinted and fonts-urw-base35
(fonts missing are left out). JOBS sets the worker processes (default 12).

The lines: Vietnamese shapes (one-line `51A-123.45`, the lines of two-line plates `51A` / `123.45`,
motorbike tops `29-BN`), Philippine ones (`ABC 1234`, `123 ABC`), and a share of random letters and
digits so that no shape is learned as a rule. Each is drawn in one of a dozen condensed and plain
sans-serif faces, stretched, spaced, with the plate's frame or its ends beside the characters, the
ground beyond the plate, the edge of the plate's other line, screws, uneven light, a residual tilt
and shear, then shrunk to characters 6 to 26 px high through blur, motion, noise and JPEG, and
enlarged back to the reader's 48 px."""
import os, sys, random
import numpy as np
import cv2
from PIL import Image, ImageDraw, ImageFont

FONTS = [
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Bold.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Medium.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Regular.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSansNarrow-Bold.otf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSansNarrow-Regular.otf",
    "/usr/share/fonts/opentype/urw-base35/NimbusSans-Bold.otf",
]
FONTS = [f for f in FONTS if os.path.exists(f)]
STYLE = "framed"
SQUEEZE = 0.7
L = "ABCDEFGHKLMNPRSTUVXYZ"
D = "0123456789"
LL = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def fill(pat):
    return "".join(random.choice(L) if c == "L" else random.choice(LL) if c == "A" else random.choice(D) if c == "D" else c
                   for c in pat)


PATTERNS = [
    ("DDL-DDD.DD", 10), ("DDL-DDDD", 5), ("DDLL-DDD.DD", 2), ("DDL", 6), ("DDLL", 3), ("DDD.DD", 8), ("DDDD", 5),
    ("DD-LD", 6), ("DD-LL", 3), ("DDLD", 3), ("DD-LD DDD.DD", 1), ("DDL DDD.DD", 1),
    ("AAA DDDD", 5), ("AAA DDD", 3), ("DDD AAA", 2), ("AAA-DDDD", 1), ("DDDD", 1),
]


def random_text():
    r = random.random()
    if r < 0.15:
        n = random.randint(2, 9)
        return "".join(random.choice(LL + D) for _ in range(n))
    pats, w = zip(*PATTERNS)
    return fill(random.choices(pats, weights=w)[0])


def render(text, font_path):
    """Dark text on light ground, large, with an optional plate frame; returns grey uint8."""
    size = 64
    font = ImageFont.truetype(font_path, size)
    spacing = random.uniform(-0.02, 0.18) * size
    # glyph widths
    widths = [font.getbbox(c)[2] - font.getbbox(c)[0] if c != " " else size * 0.35 for c in text]
    total = sum(widths) + spacing * (len(text) - 1)
    asc, desc = font.getmetrics()
    cap = font.getbbox("H")
    cap_h = cap[3] - cap[1]
    mx = random.uniform(0.08, 0.7) * cap_h if STYLE == "framed" else random.uniform(0.15, 0.9) * cap_h
    my = random.uniform(0.1, 0.35) * cap_h
    W = int(total + 2 * mx) + 4
    H = int(cap_h + 2 * my) + 4
    bg = random.randint(120, 255)
    fg = random.randint(0, max(0, min(110, bg - 70)))
    img = Image.new("L", (W, H), bg)
    d = ImageDraw.Draw(img)
    x = mx
    y0 = my - cap[1]
    for c, w in zip(text, widths):
        if c != " ":
            bx = font.getbbox(c)[0]
            d.text((x - bx, y0 + random.uniform(-0.02, 0.02) * cap_h), c, fill=fg, font=font)
        x += w + spacing
    r = random.random() if STYLE == "framed" else 1.0
    if STYLE == "plain" and random.random() < 0.6:  # a thin frame
        t = max(2, int(random.uniform(0.03, 0.09) * cap_h))
        inset = int(random.uniform(0.0, 0.5) * min(mx, my))
        d.rectangle([inset, inset, W - 1 - inset, H - 1 - inset], outline=fg, width=t)
    if r < 0.55:  # the plate's frame, sometimes cut by the crop, with the ground beyond it
        t = max(2, int(random.uniform(0.03, 0.1) * cap_h))
        ix = int(random.uniform(-0.3, 0.7) * mx)
        iy = int(random.uniform(-0.3, 0.6) * my)
        outside = random.randint(0, 255)
        if ix > 0:
            d.rectangle([0, 0, ix, H], fill=outside)
            d.rectangle([W - 1 - ix, 0, W, H], fill=outside)
        if iy > 0:
            d.rectangle([0, 0, W, iy], fill=outside)
            d.rectangle([0, H - 1 - iy, W, H], fill=outside)
        d.rectangle([ix, iy, W - 1 - ix, H - 1 - iy], outline=fg, width=t)
    elif r < 0.75:  # only the plate's ends, as bars beside the characters
        t = max(2, int(random.uniform(0.03, 0.12) * cap_h))
        for x0 in (random.uniform(0.1, 0.9) * mx, W - random.uniform(0.1, 0.9) * mx):
            if random.random() < 0.8:
                d.rectangle([x0 - t / 2, 0, x0 + t / 2, H], fill=fg)
    if STYLE == "framed" and random.random() < 0.25:  # the edge of the plate's other line above or below
        y = random.choice([-cap_h * random.uniform(0.8, 0.95), H - cap_h * random.uniform(0.05, 0.2)]) - cap[1]
        x = random.uniform(0, mx)
        while x < W:
            c = random.choice(LL + D)
            d.text((x, y), c, fill=fg, font=font)
            x += font.getbbox(c)[2] + spacing
    if random.random() < 0.2:  # screws
        for sx in (random.uniform(0.15, 0.35) * W, random.uniform(0.65, 0.85) * W):
            rr = random.uniform(0.04, 0.08) * cap_h
            sy = random.choice([my * 0.5, H - my * 0.5])
            d.ellipse([sx - rr, sy - rr, sx + rr, sy + rr], fill=random.randint(fg, bg))
    a = np.asarray(img, dtype=np.float32)
    # stretch
    sx = random.uniform(0.75, 1.3)
    a = cv2.resize(a, (max(8, int(a.shape[1] * sx)), a.shape[0]), interpolation=cv2.INTER_AREA)
    return a, cap_h, bg, fg


def degrade(a, cap_h):
    h, w = a.shape
    # lighting gradient and dirt
    if random.random() < 0.5:
        gx = np.linspace(random.uniform(-40, 40), random.uniform(-40, 40), w, dtype=np.float32)
        gy = np.linspace(random.uniform(-25, 25), random.uniform(-25, 25), h, dtype=np.float32)
        a = a + gx[None, :] + gy[:, None]
    # tilt, shear: the reader levels lines, so only a residue
    ang = random.gauss(0, 1.5)
    sh = random.gauss(0, 0.08)
    M = cv2.getRotationMatrix2D((w / 2, h / 2), ang, 1.0)
    M[0, 1] += sh
    M[0, 2] -= sh * h / 2
    a = cv2.warpAffine(a, M, (w, h), borderMode=cv2.BORDER_REPLICATE)
    # small: characters 6 to 26 px high in the photo, most 8 to 14
    target = random.choice([random.uniform(6, 14), random.uniform(6, 14), random.uniform(8, 26)])
    k = target / cap_h
    sig = random.uniform(0.2, 1.3) / k
    a = cv2.GaussianBlur(a, (0, 0), sig)
    if random.random() < 0.2:  # motion
        n = max(3, int(random.uniform(0.3, 1.5) / k))
        ker = np.zeros((n, n), np.float32)
        ker[n // 2, :] = 1.0 / n
        if random.random() < 0.5:
            ker = ker.T
        a = cv2.filter2D(a, -1, ker)
    sw, shh = max(4, int(round(w * k))), max(4, int(round(h * k)))
    small = cv2.resize(a, (sw, shh), interpolation=cv2.INTER_AREA)
    small = small + np.random.normal(0, random.uniform(0, 8), small.shape)
    small = np.clip(small, 0, 255).astype(np.uint8)
    if random.random() < 0.7:
        ok, enc = cv2.imencode(".jpg", small, [cv2.IMWRITE_JPEG_QUALITY, random.randint(25, 90)])
        small = cv2.imdecode(enc, cv2.IMREAD_GRAYSCALE)
    # back to the reader's crop: 48 px high, width squeezed to 0.7
    out_w = max(16, int(round(sw * 48.0 / shh * SQUEEZE)))
    crop = cv2.resize(small, (out_w, 48), interpolation=cv2.INTER_CUBIC)
    return crop


def stretch_contrast(c):
    lo, hi = np.percentile(c, 2), np.percentile(c, 98)
    if random.random() < 0.5 and hi - lo > 10:
        c = np.clip((c.astype(np.float32) - lo) * 255.0 / (hi - lo), 0, 255).astype(np.uint8)
    return c


def sample():
    text = random_text()
    a, cap_h, bg, fg = render(text, random.choice(FONTS))
    crop = stretch_contrast(degrade(a, cap_h))
    if crop.shape[1] > 320:
        crop = cv2.resize(crop, (320, 48), interpolation=cv2.INTER_AREA)
    return crop, text


def shard(args):
    seed, n, path, style, squeeze = args
    global STYLE, SQUEEZE
    STYLE, SQUEEZE = style, squeeze
    random.seed(seed)
    np.random.seed(seed)
    imgs = np.zeros((n, 48, 320), np.uint8)
    widths = np.zeros(n, np.int32)
    labels = []
    for i in range(n):
        c, t = sample()
        imgs[i, :, :c.shape[1]] = c
        imgs[i, :, c.shape[1]:] = c[:, -1:]
        widths[i] = c.shape[1]
        labels.append(t)
    np.savez(path, imgs=imgs, widths=widths, labels=np.array(labels))
    return path


if __name__ == "__main__":
    from multiprocessing import Pool
    if len(sys.argv) < 5 or (len(sys.argv) > 5 and sys.argv[5] not in ("framed", "plain")):
        sys.exit(__doc__)
    out, shards, per, base = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    style = sys.argv[5] if len(sys.argv) > 5 else "framed"
    squeeze = float(sys.argv[6]) if len(sys.argv) > 6 else 0.7
    os.makedirs(out, exist_ok=True)
    jobs = [(base + s, per, os.path.join(out, f"s{base + s:04d}.npz"), style, squeeze) for s in range(shards)]
    with Pool(int(os.environ.get("JOBS", "12"))) as p:
        for r in p.imap_unordered(shard, jobs):
            print(r, flush=True)
