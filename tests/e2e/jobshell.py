#!/usr/bin/python3
"""A stand-in for a job-control shell on its terminal: runs the command as a background job of its
own process group and prints "[1] PGID", as a shell does for `command &`. Like a shell it ignores the
job-control signals itself and gives the job their default actions.

- SIGUSR1 is `fg`: the job gets the terminal's foreground and goes on if it was stopped.
- SIGUSR2 is `bg`: a stopped job goes on in the background.
- When the job stops (Ctrl-Z, or a background read), the shell takes the terminal back with the mode
  it had at start and prints "[1]+  Stopped".
- SIGTERM is passed on to the job.

It never reads the terminal: a typed line waits there, as it does while a shell runs another command.
It ends with the job's exit code.

    jobshell.py COMMAND [ARGS...]
"""
import os
import signal
import sys
import termios

JOB_SIGNALS = (signal.SIGTTIN, signal.SIGTTOU, signal.SIGTSTP)


def start(argv):
    """Forks the job into a process group of its own, set on both sides as a shell does."""
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        for number in JOB_SIGNALS:
            signal.signal(number, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    try:
        os.setpgid(job, job)
    except OSError:
        pass  # the job has already run its own setpgid and exec
    return job


def main(argv):
    own_mode = termios.tcgetattr(0)
    for number in JOB_SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    job = start(argv)
    print("[1] %d" % job, flush=True)

    def foreground(*_):
        os.tcsetpgrp(0, job)
        os.killpg(job, signal.SIGCONT)

    signal.signal(signal.SIGUSR1, foreground)
    signal.signal(signal.SIGUSR2, lambda *_: os.killpg(job, signal.SIGCONT))
    signal.signal(signal.SIGTERM, lambda *_: (os.killpg(job, signal.SIGTERM), os.killpg(job, signal.SIGCONT)))
    while True:
        _, status = os.waitpid(job, os.WUNTRACED)
        if not os.WIFSTOPPED(status):
            return os.waitstatus_to_exitcode(status)
        os.tcsetpgrp(0, os.getpgrp())
        termios.tcsetattr(0, termios.TCSADRAIN, own_mode)
        print("\n[1]+  Stopped", flush=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
