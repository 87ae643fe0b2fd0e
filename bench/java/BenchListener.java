/* The callback object of jniEvent_bench: counts the events it receives. */
public final class BenchListener {
   public long events;

   public void eventReceived(int handle, int eventType, int moreInfo) {
      events++;
   }
}
