#!/usr/bin/python3
"""The recogniser of small plate lines: a small convolutional net read out by CTC, trained on the
lines of make_lines.py, exported for the plate engine.

    train_lines.py train SOURCES OUT.pt MINUTES   trains for MINUTES (cosine schedule); SOURCES:
                                                 shard folders or globs, comma-separated
    train_lines.py export OUT.pt MODEL_DIR        writes plate_lines_rec.onnx and plate_lines_keys.txt

INIT=W.pt starts from trained weights, LR sets the peak learning rate (default 2e-3), THREADS
torch's threads (default 12). 2000 lines drawn from all sources are held out and read after each
pass. The net reads the reader's crop (48 px high, any width) at two thirds of its size and gives
a step's class probabilities for every 6 input columns: the blank, then the classes of
plate_lines_keys.txt (digits, letters, '-', '.', the space). Its input is N x 3 x 48 x W in -1..1
as the general recogniser's; the three channels are equal and the first is read. Needs Debian's
python3-torch (1.13) and python3-numpy.

How the model in plate_engine/models was made (about 70 minutes on 12 threads):

    make_lines.py /tmp/plain 120 2000 0 plain            # 240,000 plain lines, narrowed to 0.7
    train_lines.py train /tmp/plain first.pt 28
    make_lines.py /tmp/wide 120 2000 2000 framed 1.0     # 240,000 framed lines, not narrowed
    INIT=first.pt LR=1e-3 train_lines.py train "/tmp/wide,/tmp/plain/s00[0-5]*.npz" last.pt 40
    train_lines.py export last.pt plate_engine/models
"""
import glob, os, sys, time, math
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. "
C = len(ALPHABET) + 1  # class 0 is the blank
LR = float(os.environ.get("LR", "2e-3"))


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        def block(i, o, k=3, p=1):
            return nn.Sequential(nn.Conv2d(i, o, k, padding=p, bias=False), nn.BatchNorm2d(o), nn.ReLU(inplace=True))
        self.features = nn.Sequential(
            block(1, 32), nn.MaxPool2d(2, 2),                 # 16 x W/2  (input resized to 32 high)
            block(32, 64), nn.MaxPool2d(2, 2),                # 8 x W/4
            block(64, 96), block(96, 96), nn.MaxPool2d((2, 1), (2, 1)),     # 4 x W/4
            block(96, 128), block(128, 128), nn.MaxPool2d((2, 1), (2, 1)),  # 2 x W/4
            nn.Conv2d(128, 192, (2, 1), bias=False), nn.BatchNorm2d(192), nn.ReLU(inplace=True),  # 1 x W/4
        )
        # context along the line: temporal convolutions (cheaper than a recurrent layer on a CPU)
        self.context = nn.Sequential(
            nn.Conv1d(192, 192, 5, padding=2, bias=False), nn.BatchNorm1d(192), nn.ReLU(inplace=True),
            nn.Conv1d(192, 192, 5, padding=2, bias=False), nn.BatchNorm1d(192), nn.ReLU(inplace=True),
        )
        self.fc = nn.Conv1d(192, C, 1)

    def forward(self, x):  # x: N x 1 x 48 x W in -1..1
        x = F.interpolate(x, scale_factor=(2.0 / 3.0, 2.0 / 3.0), mode="bilinear", align_corners=False,
                          recompute_scale_factor=False)
        f = self.features(x).squeeze(2)  # N x 192 x T
        f = f + self.context(f)
        return self.fc(f).permute(0, 2, 1)  # N x T x C (logits)


class Exported(nn.Module):
    """The engine's form: three equal channels in, softmax probabilities out."""
    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return torch.softmax(self.net(x[:, :1]), dim=2)


def load(pattern):
    imgs, widths, labels = [], [], []
    for f in sorted(glob.glob(pattern)):
        d = np.load(f)
        imgs.append(d["imgs"]); widths.append(d["widths"]); labels += list(d["labels"])
    return np.concatenate(imgs), np.concatenate(widths), labels


def encode(t):
    return [ALPHABET.index(c) + 1 for c in t]


def batches(imgs, widths, labels, bs, rng):
    idx = np.argsort(widths + rng.randint(0, 24, len(widths)))
    chunks = [idx[i:i + bs] for i in range(0, len(idx), bs)]
    rng.shuffle(chunks)
    for ch in chunks:
        W = int(min(320, math.ceil(widths[ch].max() / 6) * 6))
        x = imgs[ch, :, :W].astype(np.float32) / 127.5 - 1.0
        y = [encode(labels[i]) for i in ch]
        yield torch.from_numpy(x[:, None]), y, W


def decode(logits):
    out = []
    for seq in logits.argmax(2).numpy():
        s, prev = [], 0
        for k in seq:
            if k != prev and k != 0:
                s.append(ALPHABET[k - 1])
            prev = k
        out.append("".join(s))
    return out


def train(data, out, minutes):
    torch.set_num_threads(int(os.environ.get("THREADS", "12")))
    imgs, widths, labels = [], [], []
    for d in data.split(","):
        pat = d if d.endswith(".npz") else os.path.join(d, "s*.npz")
        a, b, c = load(pat)
        imgs.append(a); widths.append(b); labels += c
    imgs, widths = np.concatenate(imgs), np.concatenate(widths)
    # held-out lines from every source
    perm = np.random.RandomState(7).permutation(len(labels))
    imgs, widths, labels = imgs[perm], widths[perm], [labels[i] for i in perm]
    n = len(labels)
    nval = 2000
    vi, vw, vl = imgs[:nval], widths[:nval], labels[:nval]
    ti, tw, tl = imgs[nval:], widths[nval:], labels[nval:]
    print(f"{n} lines", flush=True)
    torch.manual_seed(1)
    net = Net()
    if os.environ.get("INIT"):
        net.load_state_dict(torch.load(os.environ["INIT"]))
    print(sum(p.numel() for p in net.parameters()), "parameters", flush=True)
    opt = torch.optim.AdamW(net.parameters(), lr=LR, weight_decay=1e-4)
    ctc = nn.CTCLoss(blank=0, zero_infinity=True)
    rng = np.random.RandomState(1)
    t0 = time.time()
    step = 0
    total_steps = None
    epoch = 0
    done = False
    while not done:
        net.train()
        for x, y, W in batches(ti, tw, tl, 64, rng):
            # a cosine learning rate over the time budget
            frac = (time.time() - t0) / (minutes * 60)
            if frac >= 1:
                done = True
                break
            for g in opt.param_groups:
                g["lr"] = LR * (0.5 * (1 + math.cos(math.pi * frac))) if frac > 0.05 else LR * frac / 0.05 + 1e-5
            logits = net(x)
            lp = F.log_softmax(logits, 2).permute(1, 0, 2)  # T x N x C
            T = lp.shape[0]
            targets = torch.tensor([c for s in y for c in s], dtype=torch.long)
            tlen = torch.tensor([len(s) for s in y], dtype=torch.long)
            loss = ctc(lp, targets, torch.full((len(y),), T, dtype=torch.long), tlen)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            opt.step()
            step += 1
            if step % 200 == 0:
                print(f"step {step} epoch {epoch} loss {loss.item():.3f} lr {opt.param_groups[0]['lr']:.2e} {time.time() - t0:.0f}s", flush=True)
        epoch += 1
        net.eval()
        right = 0
        with torch.no_grad():
            for x, y, W in batches(vi, vw, vl, 128, np.random.RandomState(0)):
                pred = decode(net(x))
                right += sum(p == "".join(ALPHABET[c - 1] for c in t) for p, t in zip(pred, y))
        print(f"epoch {epoch}: val exact {right / nval:.3f}", flush=True)
        torch.save(net.state_dict(), out)
    torch.save(net.state_dict(), out)
    print("wrote", out, flush=True)


def export(weights, folder):
    net = Net()
    net.load_state_dict(torch.load(weights))
    net.eval()
    os.makedirs(folder, exist_ok=True)
    torch.onnx.export(Exported(net), torch.zeros(1, 3, 48, 160), os.path.join(folder, "plate_lines_rec.onnx"),
                      input_names=["x"], output_names=["probs"],
                      dynamic_axes={"x": {0: "n", 3: "w"}, "probs": {0: "n", 1: "t"}}, opset_version=13)
    with open(os.path.join(folder, "plate_lines_keys.txt"), "w") as f:
        for c in ALPHABET:
            f.write(c + "\n")
    print("wrote", folder, flush=True)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "train":
        train(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif len(sys.argv) == 4 and sys.argv[1] == "export":
        export(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
