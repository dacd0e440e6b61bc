#!/usr/bin/env python3
"""Turns opcode_map.txt into the decoder's attribute tables (C++).

    gen_tables.py OPCODE_MAP OUTPUT

The map's layout (which opcode maps and groups exist, in which prefix variants) is fixed here and
checked against the source: an entry for a variant the layout does not have is an error, so a typo
cannot silently drop an instruction.
"""
import re
import sys

PREFIX_NAMES = ["-", "66", "f3", "f2"]

# Opcode maps and their prefix variants; map 0 is the one-byte map.
MAP_VARIANTS = {0: "-", 1: "- 66 f3 f2", 2: "- 66 f3 f2", 3: "- 66 f3 f2", 4: "- 66 f3 f2",
                5: "- 66 f3 f2", 6: "- 66 f3 f2", 7: "- f3 f2"}
# ModRM groups that have tables, with their prefix variants. The others add nothing.
GROUP_VARIANTS = {4: "-", 5: "-", 6: "-", 7: "-", 8: "-", 9: "-", 10: "- f2", 11: "- f3",
                  13: "-", 14: "-", 15: "- f3", 16: "- 66", 17: "- 66", 18: "- 66",
                  21: "- 66 f3 f2", 24: "- 66 f3", 25: "- 66", 26: "- 66", 27: "-"}
# Maps whose tables are also reached through escape bytes (legacy encodings), and so need the
# variant mark on their no-prefix entries.
ESCAPE_MAPS = {1, 2, 3}

IMMEDIATES = {"ib": 1, "iw": 2, "id": 3, "iq": 4, "ip": 5, "iz": 6, "iv": 7}
FLAGS = {
    "modrm": 1 << 15, "f64": 1 << 16, "ib2": 1 << 17, "moffs": 1 << 18,
    "vex": 1 << 20, "vexonly": (1 << 20) | (1 << 21), "evexonly": (1 << 20) | (1 << 21) | (1 << 22),
    "mark23": 1 << 23, "osz16": 1 << 25,
}
VARIANT = 1 << 19
NUMBERED = {"esc": (5, 3), "grp": (7, 31), "pfx": (0, 16)}


class MapError(Exception):
    pass


def parse_attributes(tokens, where):
    attr = 0
    immediate = None
    for token in tokens:
        if token in FLAGS:
            attr |= FLAGS[token]
        elif token in IMMEDIATES:
            if immediate is not None:
                raise MapError(f"{where}: two immediate types")
            immediate = IMMEDIATES[token]
            attr |= immediate << 12
        elif "=" in token and token.split("=")[0] in NUMBERED:
            name, value = token.split("=", 1)
            shift, limit = NUMBERED[name]
            number = int(value)
            if not 1 <= number <= limit:
                raise MapError(f"{where}: {token} out of range")
            attr |= number << shift
        else:
            raise MapError(f"{where}: unknown token '{token}'")
    return attr


def parse_range(text, limit, where):
    parts = text.split("-")
    try:
        values = [int(p, 16) for p in parts]
    except ValueError:
        raise MapError(f"{where}: bad opcode '{text}'") from None
    if len(values) == 1:
        values.append(values[0])
    if len(values) != 2 or values[0] > values[1] or values[1] >= limit:
        raise MapError(f"{where}: bad range '{text}'")
    return range(values[0], values[1] + 1)


def parse(path):
    """Returns ({map: {variant: [256]}}, {group: {variant: [8]}})."""
    maps, groups = {}, {}
    current = None  # (tables, size, variants)
    with open(path) as f:
        for number, line in enumerate(f, 1):
            where = f"{path}:{number}"
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if line[0] in ("map", "group"):
                kind, index, variants = line[0], int(line[1]), line[2:]
                layout = MAP_VARIANTS if kind == "map" else GROUP_VARIANTS
                if index not in layout or variants != layout[index].split():
                    raise MapError(f"{where}: {kind} {index} with variants {variants}: the layout has "
                                   f"{layout.get(index, 'no such table')}")
                store = maps if kind == "map" else groups
                if index in store:
                    raise MapError(f"{where}: {kind} {index} given twice")
                size = 256 if kind == "map" else 8
                store[index] = {v: [0] * size for v in variants}
                current = (store[index], size, variants, kind)
                continue
            if current is None:
                raise MapError(f"{where}: entry before any map or group")
            tables, size, variants, kind = current
            slot = line[0]
            if kind == "group":
                if not slot.startswith("/"):
                    raise MapError(f"{where}: group entries are written /reg")
                slot = slot[1:]
            rest = line[1:]
            chosen = variants
            if rest and rest[0].startswith("@"):
                chosen = rest[0][1:].split(",")
                rest = rest[1:]
                for v in chosen:
                    if v not in variants:
                        raise MapError(f"{where}: variant {v} is not in this table's layout")
            attr = parse_attributes(rest, where)
            for opcode in parse_range(slot, size, where):
                for v in chosen:
                    tables[v][opcode] = attr
    for index in MAP_VARIANTS:
        if index not in maps:
            raise MapError(f"{path}: map {index} missing")
    for index in GROUP_VARIANTS:
        if index not in groups:
            raise MapError(f"{path}: group {index} missing")
    mark_variants(maps, ESCAPE_MAPS)
    mark_variants(groups, groups.keys())
    return maps, groups


def mark_variants(store, indices):
    for index in indices:
        tables = store[index]
        none = tables["-"]
        for slot in range(len(none)):
            if any(tables[v][slot] != none[slot] for v in tables if v != "-"):
                none[slot] |= VARIANT


def table_name(kind, index, variant):
    suffix = {"-": "none", "66": "66", "f3": "f3", "f2": "f2"}[variant]
    return f"{kind}{index}_{suffix}"


def emit_array(out, name, values, static=True):
    out.append(f"{'static ' if static else ''}const insn_attr_t {name}[{len(values)}] = {{")
    for row in range(0, len(values), 8):
        out.append("  " + " ".join(f"0x{v:08x}," for v in values[row:row + 8]))
    out.append("};")


def generate(maps, groups, source_name):
    out = [f"// Generated by gen_tables.py from {source_name}: do not edit.",
           "#include <kavon/insn/inat.h>", ""]
    emit_array(out, "opcode_attr_table", maps[0]["-"], static=False)
    for index in sorted(maps):
        if index == 0:
            continue
        for variant in MAP_VARIANTS[index].split():
            emit_array(out, table_name("map", index, variant), maps[index][variant])
    for index in sorted(groups):
        for variant in GROUP_VARIANTS[index].split():
            emit_array(out, table_name("group", index, variant), groups[index][variant])
    out += ["", "void decoder_tables_init(void) {"]
    for index in sorted(maps):
        for variant in MAP_VARIANTS[index].split() if index else []:
            pp = PREFIX_NAMES.index(variant)
            name = table_name("map", index, variant)
            if index in ESCAPE_MAPS:
                out.append(f"  escape_attr_tables[{index}][{pp}] = {name};")
            out.append(f"  vex_attr_tables[{index}][{pp}] = {name};")
    for index in sorted(groups):
        for variant in GROUP_VARIANTS[index].split():
            pp = PREFIX_NAMES.index(variant)
            out.append(f"  group_attr_tables[{index}][{pp}] = {table_name('group', index, variant)};")
    out.append("}")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        print("usage: gen_tables.py OPCODE_MAP OUTPUT", file=sys.stderr)
        return 2
    try:
        maps, groups = parse(sys.argv[1])
    except (MapError, OSError, ValueError) as e:
        print(f"gen_tables: {e}", file=sys.stderr)
        return 1
    text = generate(maps, groups, "opcode_map.txt")
    with open(sys.argv[2], "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
