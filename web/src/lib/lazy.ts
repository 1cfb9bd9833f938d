// A value made the first time it is asked for (a chunk of code, a screen built from it): asks
// while it is being made share that making, and a making that failed is tried again next time.

export class Lazy<T> {
  private made: T | null = null;
  private making: Promise<T> | null = null;

  constructor(private readonly make: () => Promise<T>) {}

  /** The value, once made; null before. */
  get current(): T | null {
    return this.made;
  }

  get(): Promise<T> {
    if (this.made !== null) return Promise.resolve(this.made);
    this.making ??= this.make().then(
      (v) => (this.made = v),
      (e: unknown) => {
        this.making = null;
        throw e;
      },
    );
    return this.making;
  }
}
