# A Qt target for the delivery tests: a QTextEdit that reports its whole text on its standard
# output, as text_window.cpp does ("ready", then "text <hex of the UTF-8 text>" on every change).
import sys

from PyQt5.QtCore import QTimer
from PyQt5.QtWidgets import QApplication, QTextEdit

app = QApplication(sys.argv[:1])
edit = QTextEdit()
edit.setWindowTitle("Tervo Qt target")
edit.resize(640, 240)


def report(line):
    print(line, flush=True)


edit.textChanged.connect(lambda: report("text " + edit.toPlainText().encode("utf-8", "surrogatepass").hex()))
edit.show()
edit.activateWindow()
edit.setFocus()
QTimer.singleShot(300, lambda: report("ready"))
app.exec_()
