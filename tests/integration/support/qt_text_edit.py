# A Qt target for the delivery tests: a QTextEdit that reports its whole text on its standard
# output, as text_window.cpp does ("ready", then "text <hex of the UTF-8 text>" after changes).
import sys

from PyQt5.QtCore import QTimer
from PyQt5.QtWidgets import QApplication, QTextEdit

app = QApplication(sys.argv[:1])
edit = QTextEdit()
edit.setWindowTitle("Tervo Qt target")
edit.resize(640, 240)


def report(line):
    print(line, flush=True)


# Reported once the keys that arrived together are handled, not once per key.
pending = QTimer()
pending.setSingleShot(True)
pending.setInterval(0)
pending.timeout.connect(lambda: report("text " + edit.toPlainText().encode("utf-8", "surrogatepass").hex()))
edit.textChanged.connect(lambda: pending.isActive() or pending.start())
edit.show()
edit.activateWindow()
edit.setFocus()
QTimer.singleShot(300, lambda: report("ready"))
app.exec_()
