"""The 24 lines of a card as a VCD file of `karvex probe --vcd` holds them, for the benchmarks."""


def read(path):
    """Returns (times, values): every time stamp, and the values the lines took, each once in
    order, as the stamps leave them (the wires bit0 to bit23; other wires are passed over)."""
    ids, times, values, lines, body = {}, [], [], 0, False
    tokens = open(path).read().split()
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t == "$var":
            ids[tokens[i + 3]] = tokens[i + 4]
            i += 5
            continue
        if t == "$enddefinitions":
            body = True
        elif body and t.startswith("#"):
            if times and (not values or values[-1] != lines):
                values.append(lines)
            times.append(int(t[1:]))
        elif body and t[0] in "01" and len(t) > 1 and ids.get(t[1:], "").startswith("bit"):
            bit = int(ids[t[1:]][3:])
            lines = (lines & ~(1 << bit)) | (int(t[0]) << bit)
        i += 1
    if not values or values[-1] != lines:
        values.append(lines)
    return times, values
