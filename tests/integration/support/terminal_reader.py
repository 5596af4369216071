# Runs inside a terminal for the delivery tests: reads what the terminal sends, byte for byte
# (raw mode: no echo, no line editing), keeps the text a line editor would hold (Backspace
# takes one code point, Return is a line break) and appends "text <hex of the UTF-8 text>"
# to the report file after every read, after a first "ready".
import codecs
import os
import sys
import tty

reports = open(sys.argv[1], "a", buffering=1)
tty.setraw(0)
decoder = codecs.getincrementaldecoder("utf-8")()
text = []
escape = None
reports.write("ready\n")
while True:
    data = os.read(0, 4096)
    if not data:
        break
    for ch in decoder.decode(data):
        if escape is not None:
            # Control sequences (cursor keys) would be a fault of the typer: kept, visibly.
            escape += ch
            if escape == "[" or (escape.startswith("[") and not "@" <= ch <= "~"):
                continue
            text.extend("<ESC" + escape + ">")
            escape = None
            continue
        if ch == "\x1b":
            escape = ""
        elif ch in ("\x7f", "\x08"):
            if text:
                text.pop()
        elif ch == "\r":
            text.append("\n")
        else:
            text.append(ch)
    reports.write("text " + "".join(text).encode("utf-8").hex() + "\n")
