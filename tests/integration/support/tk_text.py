# A Tk target for the delivery tests: a Text widget that reports its whole text on its standard
# output, as text_window.cpp does ("ready", then "text <hex of the UTF-8 text>" after changes),
# and "focused" / "unfocused" as the widget takes and loses the keyboard. Tk names no process on
# its windows, so the tests learn from these reports when keys reach the field.
import tkinter

root = tkinter.Tk()
root.title("Tervo Tk target")
text = tkinter.Text(root)
text.pack()
text.focus_force()


pending = []


def report():
    pending.clear()
    print("text " + text.get("1.0", "end-1c").encode("utf-8", "surrogatepass").hex(), flush=True)


def changed(_event):
    # Reported once the keys that arrived together are handled, not once per key.
    if not pending:
        pending.append(text.after_idle(report))
    text.edit_modified(False)


def mapped(_event):
    text.unbind("<Map>")
    print("ready", flush=True)


text.bind("<<Modified>>", changed)
text.edit_modified(False)
text.bind("<FocusIn>", lambda _event: print("focused", flush=True))
text.bind("<FocusOut>", lambda _event: print("unfocused", flush=True))
text.bind("<Map>", mapped)
root.mainloop()
