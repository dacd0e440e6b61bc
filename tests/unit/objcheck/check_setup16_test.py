#!/usr/bin/env python3
"""Table of small 16-bit objects and the verdict the setup program's instruction guard must give."""
import pathlib
import subprocess
import sys

from verdict import judge

check, cc, work = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
work.mkdir(parents=True, exist_ok=True)


def function(name, body, code=".code16"):
    return f"{code}\n.globl {name}\n.type {name}, @function\n{name}:\n{body}\n.size {name}, . - {name}\n"


# The code a setup program is made of: 16-bit code with 32-bit operands, system instructions,
# string instructions, a far jump written out as bytes, a data object inside the code.
PLAIN_386 = function("plain", """
    movl %cr0, %eax
    orb $1, %al
    lgdtl (%bx)
    pushfl
    rep movsb
    movzbl %al, %ecx
    bsf %ecx, %edx
    shldl $4, %eax, %edx
    setne %al
    pause
    .byte 0x66, 0xea
    .long 0x1000
    .word 0x10
""") + """
.type message, @object
message:
    .byte 0x0f, 0xa2, 0x0f, 0x44, 0xc3
.size message, . - message
"""

# name, assembly, expected to pass
CASES = [
    ("plain_386", PLAIN_386, True),
    ("cpuid_in_wrapper", function("cpu_cpuid", "cpuid\nretl"), True),
    ("msr_in_wrappers", function("cpu_rdmsr", "rdmsr\nretl") + function("cpu_wrmsr", "wrmsr\nretl"), True),
    ("fpu_probe_in_wrapper", function("cpu_fpu_probe", "fninit\nfnstsw (%bx)\nretl"), True),
    # 32-bit code after the switch: read as 16-bit code, its first instruction would end in a CPUID.
    ("landing_32bit", function("protected_mode_landing", "movl $0xa20f0000, %eax\nmovl %ecx, %ds\njmpl *%eax",
                               ".code32"), True),
    ("other_32bit", function("f", "movl $0xa20f0000, %eax\njmpl *%eax", ".code32"), False),
    ("cmov", function("f", "cmovzw %ax, %bx\nretl"), False),
    ("bswap_486", function("f", "bswap %eax\nretl"), False),
    ("cmpxchg_486", function("f", "cmpxchgw %bx, (%si)\nretl"), False),
    ("rdtsc", function("f", "rdtsc\nretl"), False),
    ("ud2", function("f", "ud2"), False),
    ("sse", function("f", "movaps %xmm0, %xmm1\nretl"), False),
    ("x87_arithmetic", function("f", "fldz\nretl"), False),
    ("cpuid_outside_wrapper", function("read_flags", "cpuid\nretl"), False),
    ("wrmsr_in_other_wrapper", function("cpu_rdmsr", "wrmsr\nretl"), False),
    ("fpu_probe_elsewhere", function("f", "fninit\nretl"), False),
    # The same bytes as the data object above, but not marked as data: read as code.
    ("unmarked_data", function("f", "retl") + ".byte 0x0f, 0xa2, 0x0f, 0x44, 0xc3\n", False),
    ("undecodable", function("f", ".byte 0x0f, 0xff\nretl"), False),
]

failed = 0
for name, source, should_pass in CASES:
    src = work / f"{name}.S"
    obj = work / f"{name}.o"
    src.write_text(".text\n" + source + ".section .note.GNU-stack, \"\", @progbits\n")
    subprocess.run([cc, "-m16", "-c", str(src), "-o", str(obj)], check=True)
    failed += judge(name, [check, str(obj)], should_pass)
sys.exit(1 if failed else 0)
