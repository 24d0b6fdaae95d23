"""Many sound files over a Dask cluster (dask.distributed), one task per file.

    from dask.distributed import Client
    import zentiq.dask
    reports = zentiq.dask.process_files(paths, "out", client=Client("tcp://scheduler:8786"),
                                        target_lufs=-14)

Each task runs zentiq.process_file on a worker: the tool's own job, with
its safety rules (the output written under a temporary name and renamed
when complete, an existing output kept unless force=True). The workers need
the zentiq package and the plug-in library installed, and must see the
inputs and the output folder under the same paths as the caller (a shared
file system).
"""

import os

import zentiq

__all__ = ["process_files"]


def _failed(input, output, message):
    return {"input": input, "output": output, "ok": False, "error": message}


def _run(input, output, out_dir, options):
    # On the worker: -d makes its folder as mkdir -p does (a dry run writes
    # nothing); every failure of the file becomes its report.
    try:
        if not options.get("dry_run"):
            os.makedirs(out_dir, exist_ok=True)
        return zentiq.process_file(input, output, **options)
    except zentiq.Error as e:
        return e.report
    except OSError as e:
        return _failed(input, output, f"cannot create the folder {out_dir}: {e.strerror}")


def process_files(paths, out_dir, client=None, **options):
    """process_files(paths, out_dir, client=None, **options) -> list of dict

    Limits every file of paths into the folder out_dir, named as
    `zentiq process -d out_dir` names them (the input's name, with the
    extension of format= if given), one task per file on the Dask client's
    workers. options are those of zentiq.process_file, checked here before
    any task starts (TypeError, ValueError). Returns one report per input,
    in the order of paths: the record of `zentiq process --json` for each
    file done, and {"input", "output", "ok": False, "error"} for each that
    failed (the tool's message, or the worker's error), without stopping
    the others. Two inputs that would write the same output, or an output
    that is an input, fail as the tool refuses them.

    client: a dask.distributed.Client; None uses the current one (from
    dask.distributed.get_client) or, when there is none, a LocalCluster of
    worker processes started for this call and closed after it.
    """
    from dask.distributed import Client, LocalCluster, get_client, wait

    paths = [os.fspath(p) for p in paths]
    out_dir = os.fspath(out_dir)
    options = zentiq._plugin(dict(options))
    planned = zentiq._plan_outputs(paths, out_dir, **options)
    if client is None:
        try:
            client = get_client()
        except ValueError:
            with LocalCluster(processes=True, threads_per_worker=1) as cluster, Client(cluster) as own:
                return process_files(paths, out_dir, client=own, **options)
    futures = {}
    for i, (input, output, error) in enumerate(planned):
        if not error:
            futures[i] = client.submit(_run, input, output, out_dir, options, pure=False)
    wait(list(futures.values()))
    reports = []
    for i, (input, output, error) in enumerate(planned):
        if error:
            reports.append(_failed(input, output, error))
        elif futures[i].status == "finished":
            reports.append(futures[i].result())
        else:
            reports.append(_failed(input, output, f"the task failed on its worker: {futures[i].exception()!r}"))
    return reports
