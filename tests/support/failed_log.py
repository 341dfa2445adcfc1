"""What both suites read of a run's failure log: the bytes of failed.log in a directory."""
import os


def read_failed_log(directory):
    """The file's bytes, or None where the run left no failed.log."""
    path = os.path.join(directory, "failed.log")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as log:
        return log.read()
